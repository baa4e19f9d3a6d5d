/*
 * Implements BroadcastState's locked and atomic members. It also holds the Signal wake-up that
 * ties keyframe requests and the end of the broadcast to the frame slot the encoder thread waits
 * on.
 */
#include "capture/broadcast_state.h"

namespace kilu::capture {

void Signal::wake() {
  std::shared_ptr<FrameSlot> slot;
  {
    std::lock_guard lock(link_mutex);
    slot = frame_slot_link.lock();
  }
  // With no slot linked, or the slot already gone, the raised flag alone carries the request.
  if (!slot) return;
  { std::lock_guard lock(slot->mutex); }
  slot->frame_ready.notify_all();
}

void raise_signal(Signal& signal) {
  signal.raised.store(true);
  signal.wake();
}

void BroadcastState::end() {
  ended_.store(true);
  // The encoder thread sleeps on the frame slot, so ending must wake it the same way a keyframe
  // request does.
  keyframe_.wake();
}

void BroadcastState::fail(std::string sentence) {
  {
    std::lock_guard lock(error_mutex_);
    error_ = std::move(sentence);
  }
  end();
}

std::optional<std::string> BroadcastState::take_error() {
  std::lock_guard lock(error_mutex_);
  return std::exchange(error_, std::nullopt);
}

void BroadcastState::set_wanted(CodecKind kind, bool wanted) {
  (kind == CodecKind::av1 ? av1_wanted_ : h264_wanted_).store(wanted);
}

bool BroadcastState::wanted(CodecKind kind) const {
  return kind == CodecKind::av1 ? av1_wanted_.load() : h264_wanted_.load();
}

VideoOptions BroadcastState::options() const {
  std::lock_guard lock(options_mutex_);
  return options_;
}

void BroadcastState::set_options(VideoOptions options) {
  std::lock_guard lock(options_mutex_);
  options_ = options;
}

EncoderStatsMap BroadcastState::encoder_stats() const {
  std::lock_guard lock(stats_mutex_);
  return encoder_stats_;
}

}  // namespace kilu::capture
