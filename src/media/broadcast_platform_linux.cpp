/*
 * Fills the two platform records of this system: the broadcasts get the libavcodec encoder opener,
 * the codec probe, PulseAudio's audio platform and the X11 window-to-process lookup, and the media
 * state gets the timer resolution and the capture backend factory.
 */
#include "capture/audio/pulse_audio.h"
#include "capture/avcodec_encoder.h"
#include "capture/encode_pipeline.h"
#include "capture/x11/window_owner.h"
#include "capture/x11/x11_capture.h"
#include "media/broadcast_platform.h"

namespace kilu::media {

BroadcastPlatform system_broadcast_platform() {
  BroadcastPlatform platform;
  platform.open_encoder = capture::open_video_encoder;
  platform.native_codecs = capture::native_codecs;
  platform.make_audio_platform = capture::audio::open_pulse_audio_platform;
  platform.window_process = capture::x11_window_pid;
  return platform;
}

MediaPlatform system_media_platform() {
  MediaPlatform platform;
  platform.timer_resolution = system_timer_resolution();
  platform.make_capture_backend = capture::make_platform_capture_backend;
  return platform;
}

}  // namespace kilu::media
