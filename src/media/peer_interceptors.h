// The program's own interceptors in every peer connection's chain, each with one concern:
//
// - AudioBypass (viewers): audio never waits behind paced video. It keeps audio in a queue of its
//   own (at most AudioBypass::kAudioLimit, the oldest dropped) that leaves first, and hands
//   everything else to the paced path it wraps: a VideoDeadline around the stack's pacer.
// - VideoDeadline (viewers): video that backs up in the pacer (VideoDeadline::kVideoLimit packets,
//   or VideoDeadline::kVideoDeadline for the oldest) is thrown away: the keyframe gate drops the
//   peer's video until the next keyframe, and a KeyframeRequest goes inwards. The whole frames at
//   the backlog's head that the link carries within VideoDeadline::kDrain at the target still
//   leave (until that keyframe comes): a viewer slower than the encode sees them while it waits for
//   its keyframe. With none, the pacer restarts at the latest target bitrate. A keyframe already on
//   its way is let through whatever it takes (a slow link could never receive one otherwise); the
//   one that opens the gate after a reset also with the frames handed in while it is on its way
//   (they are what makes it worth having). Other video waits kVideoDeadline at most, counted,
//   behind what the opening keyframe brought, from when that has left: the link spent that time on
//   what was let through, not on falling behind. It hands every TargetBitrate it sees to its pacer,
//   which paces at rtc::Pacer::kPacingFactor times it, and records in the viewer's ViewerLink the
//   target, the keyframes' size and its flows of ordinary video.
// - SenderKeyframeWish (every peer): the wish of the peer's video sender (PeerFlags) becomes a
//   KeyframeRequest. The wish wakes the connection, which takes it at once. (The peer's own picture
//   loss indications and full intra requests are read by the stack's default set.)
// - KeyframeThrottle (viewers): the encoder is shared by every viewer, so one viewer may not ask
//   it for keyframes faster than its own link carries them. Its requests (resets, its own loss
//   indications, its sender's wishes) go on at once while they are rare; repeated ones wait a
//   back-off that starts at what its link carries (KeyframeThrottle::kLinkShare times the time its
//   latest keyframe takes at its target, at least KeyframeThrottle::kShortest) and doubles up to
//   KeyframeThrottle::kLongest, and is short again once its link says the viewer keeps up
//   (ViewerLink::kept_up: its ordinary video flowed for ViewerLink::kFlowed since its latest
//   request, passed or held), or it went KeyframeThrottle::kCalm without asking.
//
// The congestion controller (the stack's) hands its target inwards as TargetBitrate. What leaves
// the application end reaches the connection's handler (SessionPeerEvents): a keyframe request
// asks the broadcast for a keyframe, the target is kept for the statistics.
//
// Sans-IO like every interceptor: one task at a time drives a chain. They share with other
// threads only the peer's flags; a viewer's VideoDeadline and KeyframeThrottle share its
// ViewerLink, within the chain (both are the viewer's record's, media/viewer.h).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "capture/keyframe_spacing.h"
#include "media/peer_flags.h"
#include "media/viewer_link.h"
#include "rtc/congestion_control.h"
#include "rtc/interceptor.h"
#include "rtc/interceptor_registry.h"
#include "rtc/pacer.h"

namespace kilu::media {

class Viewer;

// The first packet of an H.264 or AV1 keyframe (an IDR slice or a sequence parameter set; an AV1
// packet starting a new coded video sequence). Other codecs: never.
bool starts_keyframe(std::string_view mime_type, const rtc::Bytes& payload);

class AudioBypass final : public rtc::Interceptor {
 public:
  static constexpr std::size_t kAudioLimit = 32;

  // Everything but outgoing audio RTP goes to `paced`, and what it hands out comes back out.
  explicit AudioBypass(std::unique_ptr<rtc::Interceptor> paced) : paced_(std::move(paced)) {}

  Status accept_incoming(rtc::Message message) override {
    return paced_->accept_incoming(std::move(message));
  }
  std::optional<rtc::Message> take_incoming() override { return paced_->take_incoming(); }
  Status accept_outgoing(rtc::Message message) override;
  std::optional<rtc::Message> take_outgoing() override;
  Status accept_event(rtc::InterceptorEvent event) override { return paced_->accept_event(std::move(event)); }
  std::optional<rtc::InterceptorEvent> take_event() override { return paced_->take_event(); }
  Status on_timer(rtc::Instant now) override { return paced_->on_timer(now); }
  std::optional<rtc::Instant> next_timer() const override { return paced_->next_timer(); }
  Status close_interceptor() override { return paced_->close_interceptor(); }
  void local_stream_added(const rtc::StreamInfo& stream) override;
  void local_stream_removed(const rtc::StreamInfo& stream) override;
  void remote_stream_added(const rtc::StreamInfo& stream) override { paced_->remote_stream_added(stream); }
  void remote_stream_removed(const rtc::StreamInfo& stream) override {
    paced_->remote_stream_removed(stream);
  }

  std::size_t waiting_audio() const { return audio_.size(); }
  const rtc::Interceptor& paced() const { return *paced_; }

 private:
  std::unique_ptr<rtc::Interceptor> paced_;
  std::deque<rtc::Message> audio_;
  std::set<std::uint32_t> audio_ssrcs_;
};

class VideoDeadline final : public rtc::PassThroughInterceptor {
 public:
  static constexpr std::size_t kVideoLimit = 512;
  static constexpr std::chrono::milliseconds kVideoDeadline{150};
  // When the backlog is thrown away, the whole frames at its head that leave within this time at
  // the target stay and go on leaving until the keyframe that opens the gate comes: they still
  // decode (the chain of pictures is whole up to them), and a viewer that waits for its keyframe
  // through a back-off would otherwise see nothing new meanwhile.
  static constexpr std::chrono::milliseconds kDrain{500};

  // `initial_target` (bit/s) sets the burst budget and the first pacing rate (clamped to the
  // controller's bounds, as the controller's start is), and stands for the target in `link` until a
  // TargetBitrate comes. `link` is written here.
  VideoDeadline(double initial_target, std::shared_ptr<PeerFlags> flags,
                std::shared_ptr<ViewerLink> link = std::make_shared<ViewerLink>());

  Status accept_outgoing(rtc::Message message) override;
  std::optional<rtc::Message> take_outgoing() override;
  Status accept_event(rtc::InterceptorEvent event) override;
  Status on_timer(rtc::Instant now) override;
  std::optional<rtc::Instant> next_timer() const override;
  void local_stream_added(const rtc::StreamInfo& stream) override;
  void local_stream_removed(const rtc::StreamInfo& stream) override;

  const rtc::Pacer& pacer() const { return *pacer_; }
  std::size_t paced_video() const { return paced_video_.size(); }

 private:
  struct PacedVideo {
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    rtc::Instant instant{};
    bool keyframe = false;     // a packet of a keyframe
    bool let_through = false;  // a keyframe's, or handed in while one waited: no deadline
    bool opening = false;      // let through with the keyframe that opens the gate after a reset
    bool frame_end = false;    // the last packet of a frame (the marker bit)
    double bits = 0;           // its paced size
  };
  // How many packets at the head of the backlog make whole frames that leave within kDrain.
  std::size_t draining_packets() const;
  rtc::Instant waits_from(const PacedVideo& video) const;
  void check_deadline(rtc::Instant now);
  void reset(rtc::Instant now);
  bool keyframe_packet(const rtc::RtpPacket& packet);

  std::unique_ptr<rtc::Pacer> pacer_;
  std::deque<PacedVideo> paced_video_;
  std::map<std::uint32_t, std::string> video_types_;      // MIME type by SSRC
  std::map<std::uint32_t, std::uint32_t> keyframe_time_;  // RTP timestamp of the keyframe being handed in
  double keyframe_bits_ = 0;                              // of the keyframe being handed in
  std::size_t keyframe_packets_ = 0;                      // keyframe packets in paced_video_
  bool reopening_ = false;  // gated: the next video is the keyframe that opens the gate
  bool opening_ = false;    // that keyframe waits: what is handed in behind it is let through
  bool draining_ = false;   // what waits is what stayed at the reset, until the gate reopens
  // When the latest packet let through with the opening keyframe left: ordinary video behind it
  // waits from then on. (Behind a keyframe in the flow it waits from its hand-in, so that frequent
  // keyframes cannot hold kVideoDeadline off.)
  std::optional<rtc::Instant> let_through_left_;
  // The latest instant the chain gave (a timer's or a hand-in's).
  rtc::Instant latest_{};
  std::shared_ptr<ViewerLink> link_;  // flowing_since by latest_, the target
  std::shared_ptr<PeerFlags> flags_;
  double burst_budget_;
};

class SenderKeyframeWish final : public rtc::PassThroughInterceptor {
 public:
  // `flags` carry the video sender's wishes; none without them.
  explicit SenderKeyframeWish(std::shared_ptr<PeerFlags> flags = nullptr) : flags_(std::move(flags)) {}

  // Due at once while the sender wishes a keyframe.
  Status on_timer(rtc::Instant now) override;
  std::optional<rtc::Instant> next_timer() const override;

 private:
  std::shared_ptr<PeerFlags> flags_;
};

class KeyframeThrottle final : public rtc::PassThroughInterceptor {
 public:
  static constexpr std::chrono::milliseconds kShortest = capture::kKeyframeSpacing;
  // Just over 2 s: one slow viewer adds under half a keyframe a second to everyone's video.
  static constexpr std::chrono::milliseconds kLongest{2250};
  static constexpr std::chrono::milliseconds kCalm{4000};
  // The shortest back-off is this many times the link's keyframe time: a keyframe takes at most
  // a quarter of the link, the rest is left for the frames that follow it.
  static constexpr int kLinkShare = 4;

  // `link` (the viewer's VideoDeadline's) is read here; without it the back-off starts at
  // kShortest and only a calm makes it short again.
  explicit KeyframeThrottle(std::shared_ptr<const ViewerLink> link = nullptr) : link_(std::move(link)) {}

  // A KeyframeRequest is passed on now, or at next_timer() when the back-off allows; other
  // notices pass unchanged.
  Status accept_event(rtc::InterceptorEvent event) override;
  Status on_timer(rtc::Instant now) override;
  std::optional<rtc::Instant> next_timer() const override;
  std::chrono::milliseconds back_off() const { return back_off_; }

  // Where the back-off starts: kShortest, or kLinkShare times the link's keyframe time, at most
  // kLongest.
  std::chrono::milliseconds shortest() const;

 private:
  void pass_when_allowed(rtc::Instant now);
  std::shared_ptr<const ViewerLink> link_;
  std::optional<rtc::KeyframeRequest> wanted_;
  std::optional<rtc::Instant> last_passed_;
  std::optional<rtc::Instant> last_seen_;  // the latest request's instant, passed or held
  std::chrono::milliseconds back_off_ = kShortest;
};

// The congestion controller's settings for a peer starting at `initial_target`.
rtc::CongestionSettings congestion_settings(double initial_target);

// The peer's chain, from the wire inwards: for a viewer the congestion controller,
// AudioBypass(VideoDeadline), the stack's default set, SenderKeyframeWish and KeyframeThrottle; for
// the preview the default set and SenderKeyframeWish. Every chain built holds `viewer` and works on
// its flags and its link; the controller and the pacer start at its start target.
Status register_peer_interceptors(rtc::InterceptorRegistry& registry, std::shared_ptr<Viewer> viewer);

}  // namespace kilu::media
