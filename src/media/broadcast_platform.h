// The media side's platform on this system: the X11 capture backend, the libavcodec encoders with
// their one-time probe, PulseAudio for application audio, the owners of X11 windows and the timer
// resolution; and the picker's listing of monitors and windows.
#pragma once

#include "media/broadcast_start.h"
#include "media/media_state.h"
#include "media/picker_sources.h"

namespace kilu::media {

// The encoders, application audio and window owners of the broadcasts (the capture backend is
// the media state's, from system_media_platform).
BroadcastPlatform system_broadcast_platform();

// The picker's sources on this X11 desktop, the program's own windows left out; one platform serves
// one listing.
PickerPlatform linux_picker_platform();

// The media state's platform on this system: the timer resolution and the X11 capture backend.
MediaPlatform system_media_platform();

}  // namespace kilu::media
