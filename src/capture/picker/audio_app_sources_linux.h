// The audio list's sources on Linux: processes from /proc, players from PulseAudio, window owners
// from X11 (the program's own process left out).
#pragma once

#include "capture/audio/audio_apps.h"

namespace kilu::capture {

audio::AudioAppSources linux_audio_app_sources(audio::ExclusionCopier exclusions);

}  // namespace kilu::capture
