// The shared cells of one broadcast that the capture and encoder threads read and write and the
// media session owns: end flag, keyframe signal, codec demand, current options, counters,
// statistics, the error that ended the broadcast, and the video packet queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/frame_slot.h"
#include "capture/media_types.h"
#include "runtime/bounded_queue.h"

namespace kilu::capture {

using VideoQueue = runtime::BoundedQueue<MediaPacket>;
inline constexpr std::size_t kVideoQueueCapacity = 4;

// A value read and written whole under a lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using EncoderStatsMap = std::map<CodecKind, EncoderStats>;

struct BroadcastCells {
  std::atomic<bool> end_flag{false};
  Signal keyframe;
  std::atomic<bool> av1_wanted{false};
  std::atomic<bool> h264_wanted{false};
  Guarded<VideoOptions> session_options;
  Guarded<EncoderStatsMap> encoder_stats;
  std::atomic<std::uint64_t> captured_frames{0};
  std::atomic<std::uint64_t> encoded_bytes{0};
  Guarded<std::optional<std::string>> capture_error;
  std::shared_ptr<VideoQueue> video_queue = std::make_shared<VideoQueue>(kVideoQueueCapacity);

  explicit BroadcastCells(VideoOptions options = {}) : session_options(options) {}

  bool wanted(CodecKind kind) const {
    return kind == CodecKind::av1 ? av1_wanted.load() : h264_wanted.load();
  }

  // The error that ends the broadcast: the text first, then the end flag.
  void fail(std::string text) {
    capture_error.set(std::move(text));
    end_flag.store(true);
  }

  // Takes the recorded error out, leaving none.
  std::optional<std::string> take_error() {
    return capture_error.with([](std::optional<std::string>& e) {
      std::optional<std::string> out = std::move(e);
      e.reset();
      return out;
    });
  }
};

}  // namespace kilu::capture
