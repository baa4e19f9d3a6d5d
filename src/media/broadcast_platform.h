// The broadcast start's platform on this system: the X11 capture backend, the libavcodec encoders
// with their one-time probe, PulseAudio for application audio and the owners of X11 windows.
#pragma once

#include "media/broadcast_start.h"

namespace kilu::media {

// `capture` must outlive every broadcast started with the result.
BroadcastPlatform system_broadcast_platform(capture::CaptureBackend& capture);

}  // namespace kilu::media
