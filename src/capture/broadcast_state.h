// BroadcastState: what the threads of one broadcast share, behind methods that say who may do
// what. It belongs to the Broadcast (broadcast.h), the only way in for code outside this folder;
// the Broadcast joins every thread that uses it before it goes, and its handles (the keyframe
// request, the end flag, the video queue) keep only this record alive.
//
// - The capture thread reads the options, counts captured frames, requests a keyframe when its
//   converters change, and ends the broadcast (closed target) or fails it (its error).
// - The encoder thread reads the options and the codec demand, takes both kinds of keyframe
//   request (the session's and the viewers'), adds encoded bytes and statistics, sends packets
//   into the video queue and fails the broadcast on an encoder error; it closes the video queue
//   when it ends.
// - Any other thread (the network side, commands) requests keyframes of either kind, sets the
//   codec demand and the options, ends or fails the broadcast, and reads the counters, statistics
//   and error.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/frame_slot.h"
#include "capture/keyframe_spacing.h"
#include "capture/media_types.h"
#include "runtime/bounded_queue.h"

namespace kilu::capture {

using VideoQueue = runtime::BoundedQueue<MediaPacket>;
inline constexpr std::size_t kVideoQueueCapacity = 4;

using EncoderStatsMap = std::map<CodecKind, EncoderStats>;

class BroadcastState {
 public:
  explicit BroadcastState(VideoOptions options = {}) : options_(options) {}
  BroadcastState(const BroadcastState&) = delete;
  BroadcastState& operator=(const BroadcastState&) = delete;

  // ---- the end ----
  // Ends the broadcast without an error and wakes the encoder thread.
  void end();
  bool ended() const { return ended_.load(); }
  // The end flag itself, for a thread that only reads it (the audio thread).
  const std::atomic<bool>& end_flag() const { return ended_; }
  // Ends the broadcast with `sentence`: the sentence is stored first, the end flag set after, so a
  // reader that sees the end finds the reason.
  void fail(std::string sentence);
  // Takes the stored error out, leaving none.
  std::optional<std::string> take_error();

  // ---- keyframe requests: a Signal per kind, served as KeyframeSpacing says ----
  // The session's kind.
  void request_keyframe() {
    keyframe_requests_.fetch_add(1);
    raise_signal(keyframe_);
  }
  // A viewer's kind.
  void request_viewer_keyframe() {
    keyframe_requests_.fetch_add(1);
    raise_signal(viewer_keyframe_);
  }
  // Both kinds, counted together.
  std::uint64_t keyframe_requests() const { return keyframe_requests_.load(); }
  bool keyframe_requested() const { return keyframe_.raised.load(); }
  KeyframeAsks keyframe_asks() const { return {keyframe_.raised.load(), viewer_keyframe_.raised.load()}; }
  // The encoder thread only, as it forces a keyframe: clears both requests, which that keyframe
  // serves; answers whether any was raised.
  bool take_keyframe_requests() {
    const bool viewer = viewer_keyframe_.raised.exchange(false);
    return keyframe_.raised.exchange(false) || viewer;
  }
  // Links the requests to the mailbox the encoder thread waits on.
  void link_frame_slot(const std::shared_ptr<FrameSlot>& slot) {
    keyframe_.link(slot);
    viewer_keyframe_.link(slot);
  }

  // ---- codec demand ----
  void set_wanted(CodecKind kind, bool wanted);
  bool wanted(CodecKind kind) const;
  bool any_wanted() const { return h264_wanted_.load() || av1_wanted_.load(); }

  // ---- the session's current options ----
  VideoOptions options() const;
  void set_options(VideoOptions options);

  // ---- counters and statistics ----
  void count_captured_frame() { captured_frames_.fetch_add(1); }
  std::uint64_t captured_frames() const { return captured_frames_.load(); }
  void add_encoded_bytes(std::uint64_t bytes) { encoded_bytes_.fetch_add(bytes); }
  std::uint64_t encoded_bytes() const { return encoded_bytes_.load(); }
  EncoderStatsMap encoder_stats() const;
  // The encoder thread only: changes the statistics under their lock.
  template <class F>
  void update_encoder_stats(F&& change) {
    std::lock_guard lock(stats_mutex_);
    change(encoder_stats_);
  }

  // ---- packets ----
  // The encoder thread sends into it; the network side receives from it.
  VideoQueue& video_queue() { return video_queue_; }

 private:
  std::atomic<bool> ended_{false};
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
  Signal keyframe_;
  Signal viewer_keyframe_;
  std::atomic<std::uint64_t> keyframe_requests_{0};
  std::atomic<bool> h264_wanted_{false};
  std::atomic<bool> av1_wanted_{false};
  mutable std::mutex options_mutex_;
  VideoOptions options_;
  std::atomic<std::uint64_t> captured_frames_{0};
  std::atomic<std::uint64_t> encoded_bytes_{0};
  mutable std::mutex stats_mutex_;
  EncoderStatsMap encoder_stats_;
  VideoQueue video_queue_{kVideoQueueCapacity};
};

}  // namespace kilu::capture
