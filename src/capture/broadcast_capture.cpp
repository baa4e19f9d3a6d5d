/*
 * Starts a broadcast's capture session over the shared cells. Its sink factory builds a
 * CaptureHandler that converts frames to I420 and uses the given encoder opener.
 */
#include "capture/broadcast_capture.h"

#include "capture/avcodec_encoder.h"

namespace kilu::capture {

Result<std::unique_ptr<CaptureSession>> start_broadcast_capture(CaptureTarget target,
                                                                std::shared_ptr<BroadcastCells> cells,
                                                                VideoEncoderOpener open_encoder) {
  // An empty opener falls back to open_video_encoder, which tries the backends in the order
  // avcodec_encoder.h gives.
  if (!open_encoder) open_encoder = open_video_encoder;
  return CaptureSession::start(target, CaptureSettings::broadcast(probe_borderless_capture()),
                               [target, cells = std::move(cells), open_encoder = std::move(open_encoder)](
                                   const CaptureEnvironment& env) -> Result<std::unique_ptr<FrameSink>> {
                                 // The handler is made from the environment the session passes in,
                                 // and any error in making it becomes the factory's error.
                                 auto handler = CaptureHandler::create(
                                     {target.is_window, target.id, cells, PixelFormat::i420}, env,
                                     open_encoder);
                                 if (!handler) return handler.error();
                                 return std::unique_ptr<FrameSink>(std::move(handler).value());
                               });
}

}  // namespace kilu::capture
