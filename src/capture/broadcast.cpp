/*
 * Runs one broadcast's capture side from start to stop. start() links both keyframe signals to a
 * new frame slot, has the backend start a capturer whose CaptureHandler fills that slot, then
 * starts the encoder thread on an EncodePipeline that reads the same slot and state. stop() ends
 * the shared state, lets the capturer stop its thread, joins the encoder thread, and keeps its
 * answer for every later call.
 */
#include "capture/broadcast.h"

#include <pthread.h>

#include <system_error>

#include "capture/capture_handler.h"
#include "capture/encode_pipeline.h"
#include "capture/sentences.h"

namespace kilu::capture {

Broadcast::Broadcast(VideoOptions options) : state_(std::make_shared<BroadcastState>(options)) {}

Status Broadcast::start(CaptureBackend& backend, const BroadcastRequest& request,
                        VideoEncoderOpener open_encoder) {
  std::lock_guard lock(stop_mutex_);
  // A second start, or a start after stop, is refused; stop_mutex_ keeps this check from racing
  // stop().
  if (capturer_ || stopped_) return Error(sentences::kCaptureUnavailable);
  frame_slot_ = std::make_shared<FrameSlot>();
  state_->link_frame_slot(frame_slot_);

  auto capturer =
      backend.start(request.target, CaptureSettings::broadcast(backend.probe_borderless_capture()),
                    std::make_unique<CaptureHandler>(*state_, frame_slot_, request.target.is_window));
  if (!capturer) return capturer.error();
  capturer_ = std::move(capturer).value();

  EncodePipeline pipeline;
  pipeline.state = state_.get();
  pipeline.frame_slot = frame_slot_;
  if (request.target.is_window) {
    pipeline.source_minimised = [capturer = capturer_.get()] { return capturer->minimised(); };
  }
  pipeline.open_encoder = std::move(open_encoder);
  pipeline.media_diagnostics = request.media_diagnostics;
  pipeline.media_origin = Clock::now();
  try {
    encoder_thread_ =
        std::jthread([p = std::move(pipeline)]() mutable { encoder_thread_main(std::move(p)); });
  } catch (const std::system_error& e) {
    // The encoder thread could not be made, so the state is ended and the capturer stopped,
    // leaving nothing running before the error is returned.
    state_->end();
    (void)capturer_->stop();
    capturer_.reset();
    return Error(e.what());
  }
  pthread_setname_np(encoder_thread_.native_handle(), "kilu-encode");
  // This is published only once the encoder thread exists, so capture_finished and
  // source_minimised read nullptr until start has succeeded.
  running_.store(capturer_.get());
  return ok_status();
}

bool Broadcast::capture_finished() const {
  const Capturer* capturer = running_.load();
  return capturer != nullptr && capturer->finished();
}

bool Broadcast::source_minimised() const {
  const Capturer* capturer = running_.load();
  return capturer != nullptr && capturer->minimised();
}

Status Broadcast::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return *stopped_;
  // Ending comes first because it wakes the encoder thread through the keyframe signal, and the
  // handler's admit stops the capture thread at its next frame.
  state_->end();
  Status captured = capturer_ ? capturer_->stop() : ok_status();
  if (encoder_thread_.joinable()) encoder_thread_.join();
  stopped_ = captured;
  return captured;
}

Broadcast::~Broadcast() {
  (void)stop();
}

}  // namespace kilu::capture
