// The picker's services on Linux: thumbnails through the X11 capture backend, and the audio
// list's sources (processes from /proc, players from PulseAudio, window owners from X11, the
// program's own process left out).
#pragma once

#include <optional>
#include <string>

#include "capture/audio/audio_apps.h"
#include "capture/capturer.h"

namespace kilu::capture {

// A minimised window gives nothing without starting a capture.
std::optional<std::string> grab_platform_thumbnail(CaptureTarget target);

audio::AudioAppSources linux_audio_app_sources(audio::ExclusionCopier exclusions);

}  // namespace kilu::capture
