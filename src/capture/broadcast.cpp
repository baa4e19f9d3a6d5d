#include "capture/broadcast.h"

#include <pthread.h>

#include <system_error>

#include "capture/capture_handler.h"
#include "capture/encode_pipeline.h"

namespace kilu::capture {

Result<std::unique_ptr<Broadcast>> Broadcast::start(CaptureBackend& backend, const BroadcastRequest& request,
                                                    VideoEncoderOpener open_encoder) {
  auto state = std::make_shared<BroadcastState>(request.options);
  state->set_wanted(CodecKind::h264, request.h264_wanted);
  state->set_wanted(CodecKind::av1, request.av1_wanted);
  return start(backend, request, std::move(open_encoder), std::move(state));
}

Result<std::unique_ptr<Broadcast>> Broadcast::start(CaptureBackend& backend, const BroadcastRequest& request,
                                                    VideoEncoderOpener open_encoder,
                                                    std::shared_ptr<BroadcastState> state) {
  std::unique_ptr<Broadcast> b(new Broadcast(std::move(state)));
  b->frame_slot_ = std::make_shared<FrameSlot>();
  b->state_->link_frame_slot(b->frame_slot_);

  auto capturer =
      backend.start(request.target, CaptureSettings::broadcast(backend.probe_borderless_capture()),
                    std::make_unique<CaptureHandler>(*b->state_, b->frame_slot_, request.target.is_window));
  if (!capturer) return capturer.error();
  b->capturer_ = std::move(capturer).value();

  EncodePipeline pipeline;
  pipeline.state = b->state_.get();
  pipeline.frame_slot = b->frame_slot_;
  if (request.target.is_window) {
    pipeline.source_minimised = [capturer = b->capturer_.get()] { return capturer->minimised(); };
  }
  pipeline.open_encoder = std::move(open_encoder);
  pipeline.media_diagnostics = request.media_diagnostics;
  pipeline.media_origin = Clock::now();
  try {
    b->encoder_thread_ =
        std::jthread([p = std::move(pipeline)]() mutable { encoder_thread_main(std::move(p)); });
  } catch (const std::system_error& e) {
    b->state_->end();
    (void)b->capturer_->stop();
    return Error(e.what());
  }
  pthread_setname_np(b->encoder_thread_.native_handle(), "kilu-encode");
  return b;
}

Status Broadcast::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return *stopped_;
  state_->end();
  Status captured = capturer_->stop();
  if (encoder_thread_.joinable()) encoder_thread_.join();
  stopped_ = captured;
  return captured;
}

Broadcast::~Broadcast() {
  if (capturer_) (void)stop();
}

}  // namespace kilu::capture
