#include "capture/audio/pulse_audio.h"
#include "capture/avcodec_encoder.h"
#include "capture/encode_pipeline.h"
#include "capture/picker/x11_window_info.h"
#include "media/broadcast_platform.h"

namespace kilu::media {

BroadcastPlatform system_broadcast_platform(capture::CaptureBackend& capture) {
  BroadcastPlatform platform;
  platform.capture = &capture;
  platform.open_encoder = capture::open_video_encoder;
  platform.native_codecs = capture::native_codecs;
  platform.make_audio_platform = capture::audio::open_pulse_audio_platform;
  platform.window_process = capture::x11_window_pid;
  return platform;
}

}  // namespace kilu::media
