// The program's own interceptors in every peer connection's chain:
//
// - AudioPriority (viewers): wraps the stack's pacer. Audio never waits behind paced video: it
//   bypasses the pacer in a queue of its own (at most 32, the oldest dropped) and leaves first.
//   Video that backs up in the pacer (512 packets, or 150 ms for the oldest) is thrown away: the
//   pacer restarts at the current target bitrate, the keyframe gate drops the peer's video until
//   the next keyframe, and the encoder is asked for that keyframe. A keyframe already on its way
//   is let through whatever it takes (a slow link could never receive one otherwise); the one that
//   opens the gate after a reset also with the frames handed in while it is on its way (they are
//   what makes it worth having). Other video waits 150 ms at most.
// - KeyframeRequests (viewers): the encoder is shared by every viewer, so one viewer may not ask
//   it for keyframes faster than its own link carries them. Its requests (resets and its own
//   loss indications) go out at once while they are rare; repeated ones wait a back-off that
//   doubles up to 2.25 s, and is short again once the viewer's ordinary video flowed for a second
//   (or it went 4 s without asking).
// - Feedback (every peer): a picture loss indication or full intra request asks the encoder for a
//   keyframe (through the viewer's KeyframeRequests).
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
#include <map>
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

class KeyframeRequests {
 public:
  static constexpr std::chrono::milliseconds kShortest{200};  // the encoder's own limit
  // Just over 2 s: one slow viewer adds under half a keyframe a second to everyone's video.
  static constexpr std::chrono::milliseconds kLongest{2250};
  static constexpr std::chrono::milliseconds kCalm{4000};

  explicit KeyframeRequests(RaiseKeyframe keyframe) : keyframe_(std::move(keyframe)) {}

  // The viewer needs a keyframe: raised now, or at next_timer() when the back-off allows.
  void want(rtc::Instant now);
  void on_timer(rtc::Instant now);
  std::optional<rtc::Instant> next_timer() const;
  std::chrono::milliseconds back_off() const { return back_off_; }
  // The viewer's video flowed again: its next request goes at once, the back-off short again.
  void flowed();

 private:
  RaiseKeyframe keyframe_;
  std::optional<rtc::Instant> last_raised_;
  std::chrono::milliseconds back_off_ = kShortest;
  bool wanted_ = false;
};

// The first packet of an H.264 or AV1 keyframe (an IDR slice or a sequence parameter set; an AV1
// packet starting a new coded video sequence). Other codecs: never.
bool starts_keyframe(std::string_view mime_type, const rtc::Bytes& payload);

class AudioPriority final : public rtc::Interceptor {
 public:
  static constexpr std::size_t kAudioLimit = 32;
  static constexpr std::size_t kVideoLimit = 512;
  static constexpr std::chrono::milliseconds kVideoDeadline{150};

  // `initial_target` (bit/s) sets the burst budget and the first pacing rate; it is not clamped.
  AudioPriority(double initial_target, TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate,
                RaiseKeyframe keyframe);
  // The same, asking for keyframes through the viewer's `requests`.
  AudioPriority(std::shared_ptr<KeyframeRequests> requests, double initial_target,
                TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate);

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
    bool keyframe = false;     // a packet of a keyframe
    bool let_through = false;  // a keyframe's, or handed in while one waited: no deadline
  };
  void check_deadline(rtc::Instant now);
  void reset(rtc::Instant now);
  bool keyframe_packet(const rtc::RtpPacket& packet);

  std::unique_ptr<rtc::Pacer> pacer_;
  std::deque<rtc::Message> priority_audio_;
  std::deque<PacedVideo> paced_video_;
  std::set<std::uint32_t> audio_ssrcs_;
  std::map<std::uint32_t, std::string> video_types_;      // MIME type by video SSRC
  std::map<std::uint32_t, std::uint32_t> keyframe_time_;  // RTP timestamp of the keyframe being handed in
  std::size_t keyframe_packets_ = 0;                      // keyframe packets in paced_video_
  bool reopening_ = false;  // gated: the next video is the keyframe that opens the gate
  bool opening_ = false;    // that keyframe waits: what is handed in behind it is let through
  // Since when ordinary video (not let through) has been leaving without a reset, by the latest
  // instant the chain gave (a timer's or a hand-in's).
  std::optional<rtc::Instant> flowing_since_;
  rtc::Instant latest_{};
  static constexpr std::chrono::seconds kFlowed{1};
  TargetBitrateCell target_bitrate_;
  KeyframeGate keyframe_gate_;
  std::shared_ptr<KeyframeRequests> requests_;
  double burst_budget_;
};

class Feedback final : public rtc::PassThroughInterceptor {
 public:
  // Raises `keyframe` at once, or asks through the viewer's `requests` when given.
  explicit Feedback(RaiseKeyframe keyframe, std::shared_ptr<KeyframeRequests> requests = nullptr)
      : keyframe_(std::move(keyframe)), requests_(std::move(requests)) {}
  Status accept_incoming(rtc::Message message) override;

 private:
  RaiseKeyframe keyframe_;
  std::shared_ptr<KeyframeRequests> requests_;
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
