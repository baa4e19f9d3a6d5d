// The program's own interceptors in every peer connection's chain:
//
// - AudioPriority (viewers): wraps the stack's pacer. Audio never waits behind paced video: it
//   bypasses the pacer in a queue of its own (at most 32, the oldest dropped) and leaves first.
//   Video that backs up in the pacer (512 packets, or 150 ms for the oldest) is thrown away: the
//   pacer restarts at the current target bitrate, the keyframe gate drops the peer's video until
//   the next keyframe, and the encoder is asked for that keyframe.
// - Feedback (every peer): a picture loss indication or full intra request asks the encoder for a
//   keyframe.
// - Estimate (viewers): the congestion controller's sink; it publishes the controller's target
//   into the peer's target bitrate cell, which AudioPriority and the statistics read.
//
// Sans-IO like every interceptor: one task at a time drives a chain. They share with other
// threads only the target bitrate cell, the keyframe gate (atomics) and the keyframe request.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "rtc/congestion_control.h"
#include "rtc/interceptor.h"
#include "rtc/interceptor_registry.h"
#include "rtc/pacer.h"

namespace kilu::media {

using TargetBitrateCell = std::shared_ptr<std::atomic<double>>;
using KeyframeGate = std::shared_ptr<std::atomic<bool>>;
// Raises the session's keyframe request; callable from any thread.
using RaiseKeyframe = std::function<void()>;

inline constexpr double kMinTargetBitrate = 300000;
inline constexpr double kMaxTargetBitrate = 150000000;

// A target clamped to the controller's bounds; a value that is not a number gives the minimum.
double clamp_target_bitrate(double bits_per_second);

class AudioPriority final : public rtc::Interceptor {
 public:
  static constexpr std::size_t kAudioLimit = 32;
  static constexpr std::size_t kVideoLimit = 512;
  static constexpr std::chrono::milliseconds kVideoDeadline{150};

  // `initial_target` (bit/s) sets the burst budget and the first pacing rate; it is not clamped.
  AudioPriority(double initial_target, TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate,
                RaiseKeyframe keyframe);

  Status accept_incoming(rtc::Message message) override;
  std::optional<rtc::Message> take_incoming() override;
  Status accept_outgoing(rtc::Message message) override;
  std::optional<rtc::Message> take_outgoing() override;
  Status accept_event(rtc::InterceptorEvent) override { return {}; }
  std::optional<rtc::InterceptorEvent> take_event() override { return std::nullopt; }
  Status on_timer(rtc::Instant now) override;
  std::optional<rtc::Instant> next_timer() const override;
  Status close_interceptor() override { return {}; }
  void local_stream_added(const rtc::StreamInfo& stream) override;
  void local_stream_removed(const rtc::StreamInfo& stream) override;
  void remote_stream_added(const rtc::StreamInfo&) override {}
  void remote_stream_removed(const rtc::StreamInfo&) override {}

  const rtc::Pacer& pacer() const { return *pacer_; }
  std::size_t paced_video() const { return paced_video_.size(); }
  std::size_t priority_audio() const { return priority_audio_.size(); }

 private:
  struct PacedVideo {
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    rtc::Instant instant{};
  };
  void check_deadline(rtc::Instant now);
  void reset();

  std::unique_ptr<rtc::Pacer> pacer_;
  std::deque<rtc::Message> priority_audio_;
  std::deque<PacedVideo> paced_video_;
  std::set<std::uint32_t> audio_ssrcs_;
  TargetBitrateCell target_bitrate_;
  KeyframeGate keyframe_gate_;
  RaiseKeyframe keyframe_;
  double burst_budget_;
};

class Feedback final : public rtc::PassThroughInterceptor {
 public:
  explicit Feedback(RaiseKeyframe keyframe) : keyframe_(std::move(keyframe)) {}
  Status accept_incoming(rtc::Message message) override;

 private:
  RaiseKeyframe keyframe_;
};

class Estimate final : public rtc::TargetBitrateSink {
 public:
  explicit Estimate(TargetBitrateCell target_bitrate) : target_bitrate_(std::move(target_bitrate)) {}
  void publish_target_bitrate(double bits_per_second) override { target_bitrate_->store(bits_per_second); }

 private:
  TargetBitrateCell target_bitrate_;
};

// The congestion controller's settings for a peer starting at `initial_target`.
rtc::CongestionSettings congestion_settings(double initial_target);

// The peer's chain, from the wire inwards: for a viewer the congestion controller (with
// Estimate), AudioPriority, the stack's default set, Feedback; for the preview the default set
// and Feedback. `initial_target` is the target bitrate cell's start value.
Status register_peer_interceptors(rtc::InterceptorRegistry& registry, bool preview, double initial_target,
                                  TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate,
                                  RaiseKeyframe keyframe);

}  // namespace kilu::media
