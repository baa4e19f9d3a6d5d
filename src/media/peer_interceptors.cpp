#include "media/peer_interceptors.h"

#include <algorithm>
#include <cmath>

#include "media/viewer.h"

namespace kilu::media {
namespace {

// A viewer's pacer at `target` (bit/s, clamped to the controller's bounds, as the controller's own
// start is): it paces at the target until a TargetBitrate comes, bursts up to `burst_budget`, and
// releases a tenth of the target per tick, at least 12000 bits and at most the burst.
std::unique_ptr<rtc::Pacer> viewer_pacer(double target, double burst_budget) {
  rtc::PacerSettings settings;
  settings.burst_budget_bits = std::max(burst_budget, 12000.0);
  settings.pacing_rate_bps = clamp_target_bitrate(target);
  settings.interval_budget_bits =
      std::min(std::max(settings.pacing_rate_bps / 10, 12000.0), settings.burst_budget_bits);
  settings.queue_limit = VideoDeadline::kVideoLimit;
  return std::make_unique<rtc::Pacer>(settings);
}

}  // namespace

bool starts_keyframe(std::string_view mime_type, const rtc::Bytes& p) {
  if (p.empty()) return false;
  if (mime_type == "video/AV1") return (p[0] & 0x08) != 0;  // N: a new coded video sequence
  if (mime_type != "video/H264") return false;
  const auto key_nal = [](std::uint8_t header) {
    const int type = header & 0x1F;
    return type == 5 || type == 7;  // IDR slice, sequence parameter set
  };
  const int type = p[0] & 0x1F;
  if (type == 28) return p.size() >= 2 && (p[1] & 0x80) && key_nal(p[1]);  // FU-A start
  if (type != 24) return key_nal(p[0]);
  for (std::size_t at = 1; at + 2 < p.size();) {  // STAP-A: 16-bit size, then the unit
    const std::size_t size = (std::size_t{p[at]} << 8) | p[at + 1];
    if (size == 0 || at + 2 + size > p.size()) return false;
    if (key_nal(p[at + 2])) return true;
    at += 2 + size;
  }
  return false;
}

void AudioBypass::local_stream_added(const rtc::StreamInfo& stream) {
  if (stream.mime_type.size() >= 6 && stream.mime_type.starts_with("audio/"))
    audio_ssrcs_.insert(stream.ssrc);
  paced_->local_stream_added(stream);
}

void AudioBypass::local_stream_removed(const rtc::StreamInfo& stream) {
  audio_ssrcs_.erase(stream.ssrc);
  paced_->local_stream_removed(stream);
}

Status AudioBypass::accept_outgoing(rtc::Message message) {
  if (!message.is_rtp() || !audio_ssrcs_.contains(message.rtp().ssrc))
    return paced_->accept_outgoing(std::move(message));
  if (audio_.size() >= kAudioLimit) audio_.pop_front();
  audio_.push_back(std::move(message));
  return {};
}

std::optional<rtc::Message> AudioBypass::take_outgoing() {
  if (audio_.empty()) return paced_->take_outgoing();
  rtc::Message message = std::move(audio_.front());
  audio_.pop_front();
  return message;
}

VideoDeadline::VideoDeadline(double x, std::shared_ptr<PeerFlags> flags, std::shared_ptr<ViewerLink> link)
    : link_(std::move(link)), flags_(std::move(flags)), burst_budget_(std::max(0.004 * x, 48000.0)) {
  pacer_ = viewer_pacer(x, burst_budget_);
  link_->target_bps = x;
}

Status VideoDeadline::accept_event(rtc::InterceptorEvent event) {
  if (const auto* target = std::get_if<rtc::TargetBitrate>(&event)) {
    link_->target_bps = target->bits_per_second;
    pacer_->follow_target(target->bits_per_second);
  }
  return PassThroughInterceptor::accept_event(std::move(event));
}

Status VideoDeadline::accept_outgoing(rtc::Message message) {
  latest_ = std::max(latest_, message.instant);
  reopening_ |= flags_->keyframe_gate();  // gated here or by the sender: a keyframe will open it
  check_deadline(message.instant);
  if (!message.is_rtp()) return pacer_->accept_outgoing(std::move(message));
  const rtc::RtpPacket& packet = message.rtp();
  if (flags_->keyframe_gate()) return {};
  if (paced_video_.size() >= kVideoLimit) {
    reset(message.instant);
    return {};
  }
  const bool keyframe = keyframe_packet(packet);
  if (keyframe) {
    keyframe_bits_ += 8.0 * static_cast<double>(rtc::paced_size(message));
    link_->keyframe_bits = std::max(link_->keyframe_bits, keyframe_bits_);
  }
  if (reopening_ && keyframe && draining_) {
    // What still drains from before the reset is behind the new keyframe: it goes.
    pacer_->drop_newest(paced_video_.size());
    paced_video_.clear();
    keyframe_packets_ = 0;
  }
  if (reopening_) draining_ = false;
  if (reopening_) {
    reopening_ = false;
    opening_ = keyframe;
  }
  const bool opening = opening_ && (keyframe || keyframe_packets_ > 0);
  paced_video_.push_back({packet.ssrc, packet.sequence_number, message.instant, keyframe, keyframe || opening,
                          opening, packet.marker, 8.0 * static_cast<double>(rtc::paced_size(message))});
  if (!keyframe && keyframe_packets_ == 0) opening_ = false;  // the opening keyframe has left
  keyframe_packets_ += keyframe ? 1 : 0;
  return pacer_->accept_outgoing(std::move(message));
}

std::optional<rtc::Message> VideoDeadline::take_outgoing() {
  auto message = pacer_->take_outgoing();
  if (message && message->is_rtp()) {
    const auto found = std::find_if(paced_video_.begin(), paced_video_.end(), [&](const PacedVideo& v) {
      return v.ssrc == message->rtp().ssrc && v.sequence == message->rtp().sequence_number;
    });
    if (found != paced_video_.end()) {
      if (found->opening) {
        let_through_left_ = latest_;
      } else if (!found->let_through && !link_->flowing_since) {
        link_->flowing_since = latest_;
      }
      keyframe_packets_ -= found->keyframe ? 1 : 0;
      paced_video_.erase(found);
    }
  }
  return message;
}

Status VideoDeadline::on_timer(rtc::Instant now) {
  latest_ = std::max(latest_, now);
  reopening_ |= flags_->keyframe_gate();
  check_deadline(now);
  return pacer_->on_timer(now);
}

std::optional<rtc::Instant> VideoDeadline::next_timer() const {
  std::optional<rtc::Instant> next = pacer_->next_timer();
  if (!paced_video_.empty() && !paced_video_.front().let_through) {
    const rtc::Instant due = waits_from(paced_video_.front()) + kVideoDeadline;
    if (!next || due < *next) next = due;
  }
  return next;
}

void VideoDeadline::local_stream_added(const rtc::StreamInfo& stream) {
  video_types_[stream.ssrc] = stream.mime_type;
}

void VideoDeadline::local_stream_removed(const rtc::StreamInfo& stream) {
  video_types_.erase(stream.ssrc);
  keyframe_time_.erase(stream.ssrc);
}

// Every packet of a keyframe: its first shows it, the others share its timestamp.
bool VideoDeadline::keyframe_packet(const rtc::RtpPacket& packet) {
  const auto type = video_types_.find(packet.ssrc);
  if (type != video_types_.end() && starts_keyframe(type->second, packet.payload)) {
    if (!keyframe_time_.contains(packet.ssrc) || keyframe_time_[packet.ssrc] != packet.timestamp)
      keyframe_bits_ = 0;
    keyframe_time_[packet.ssrc] = packet.timestamp;
    return true;
  }
  const auto time = keyframe_time_.find(packet.ssrc);
  if (time == keyframe_time_.end()) return false;
  if (time->second == packet.timestamp) return true;
  keyframe_time_.erase(time);
  link_->keyframe_bits = keyframe_bits_;  // the keyframe is whole: its size, smaller or not
  return false;
}

// Ordinary video waits from its hand-in, or from when the let-through video ahead of it left.
rtc::Instant VideoDeadline::waits_from(const PacedVideo& video) const {
  return let_through_left_ ? std::max(video.instant, *let_through_left_) : video.instant;
}

// A keyframe at the head of the backlog is let through, and after a reset what was handed in
// while the opening keyframe waited.
void VideoDeadline::check_deadline(rtc::Instant now) {
  if (paced_video_.empty() || paced_video_.front().let_through) return;
  const rtc::Instant oldest = waits_from(paced_video_.front());
  if (oldest <= now && now - oldest >= kVideoDeadline) reset(now);
}

std::size_t VideoDeadline::draining_packets() const {
  const double budget =
      clamp_target_bitrate(link_->target_bps) * std::chrono::duration<double>(kDrain).count();
  double bits = 0;
  std::size_t whole = 0;
  for (std::size_t i = 0; i < paced_video_.size(); ++i) {
    bits += paced_video_[i].bits;
    if (bits > budget) break;
    if (paced_video_[i].frame_end) whole = i + 1;
  }
  return whole;
}

void VideoDeadline::reset(rtc::Instant now) {
  const std::size_t draining = draining_packets();
  draining_ = draining > 0;
  if (draining == 0) {
    pacer_ = viewer_pacer(link_->target_bps, burst_budget_);
    paced_video_.clear();
  } else {
    // The whole frames that leave in time stay, with no deadline and not counted as flowing video.
    pacer_->drop_newest(paced_video_.size() - draining);
    paced_video_.resize(draining);
    for (auto& video : paced_video_) {
      video.keyframe = false;
      video.let_through = true;
      video.opening = false;
    }
  }
  flags_->set_keyframe_gate();
  keyframe_time_.clear();
  keyframe_packets_ = 0;
  keyframe_bits_ = 0;
  reopening_ = true;
  opening_ = false;
  let_through_left_.reset();
  // Whether the viewer kept up until now is the link's to say (ViewerLink::kept_up): one whose
  // ordinary video flowed for a while is served at once, one that only ever receives what is let
  // through backs off.
  link_->reset(now);
  events_.push_back(rtc::KeyframeRequest{0, now});
}

Status SenderKeyframeWish::on_timer(rtc::Instant now) {
  if (flags_ && flags_->take_keyframe_wish()) events_.push_back(rtc::KeyframeRequest{0, now});
  return {};
}

std::optional<rtc::Instant> SenderKeyframeWish::next_timer() const {
  if (flags_ && flags_->keyframe_wished()) return rtc::Instant{};
  return std::nullopt;
}

std::chrono::milliseconds KeyframeThrottle::shortest() const {
  if (!link_) return kShortest;
  const auto link = std::chrono::ceil<std::chrono::milliseconds>(kLinkShare * link_->keyframe_time());
  return std::clamp<std::chrono::milliseconds>(link, kShortest, kLongest);
}

Status KeyframeThrottle::accept_event(rtc::InterceptorEvent event) {
  const auto* request = std::get_if<rtc::KeyframeRequest>(&event);
  if (!request) return PassThroughInterceptor::accept_event(std::move(event));
  // Its link says it keeps up: served at once, the back-off short again.
  if (link_ && link_->kept_up(request->instant, last_seen_)) {
    last_passed_.reset();
    back_off_ = shortest();
  }
  last_seen_ = last_seen_ ? std::max(*last_seen_, request->instant) : request->instant;
  wanted_ = *request;
  pass_when_allowed(request->instant);
  return {};
}

Status KeyframeThrottle::on_timer(rtc::Instant now) {
  pass_when_allowed(now);
  return {};
}

void KeyframeThrottle::pass_when_allowed(rtc::Instant now) {
  if (!wanted_ || (last_passed_ && now < *last_passed_ + back_off_)) return;
  // Requests that keep coming mean the link does not carry what they bring: each waits twice as
  // long as the one before, from what the link carries. After a calm the viewer is served at
  // once again.
  const auto base = shortest();
  back_off_ = last_passed_ && now - *last_passed_ < kCalm ? std::clamp(back_off_ * 2, base, kLongest) : base;
  last_passed_ = now;
  events_.push_back(rtc::KeyframeRequest{wanted_->ssrc, now});
  wanted_.reset();
}

std::optional<rtc::Instant> KeyframeThrottle::next_timer() const {
  if (!wanted_ || !last_passed_) return std::nullopt;
  return *last_passed_ + back_off_;
}

rtc::CongestionSettings congestion_settings(double initial_target) {
  rtc::CongestionSettings settings;
  settings.start_bps = clamp_target_bitrate(initial_target);
  settings.min_bps = kMinTargetBitrate;
  settings.max_bps = kMaxTargetBitrate;
  return settings;
}

Status register_peer_interceptors(rtc::InterceptorRegistry& registry, std::shared_ptr<Viewer> viewer) {
  const double start = viewer->start_target;
  // The record's own flags and link, which keep it alive as long as the chain holds them.
  std::shared_ptr<PeerFlags> flags(viewer, &viewer->flags);
  std::shared_ptr<ViewerLink> link(viewer, &viewer->link);
  if (!viewer->preview) {
    KILU_TRY(registry.add(rtc::congestion_control(congestion_settings(start))));
    KILU_TRY(registry.add([=](const rtc::InterceptorContext&) -> Result<std::unique_ptr<rtc::Interceptor>> {
      return std::unique_ptr<rtc::Interceptor>(
          std::make_unique<AudioBypass>(std::make_unique<VideoDeadline>(start, flags, link)));
    }));
  }
  KILU_TRY(registry.add_default_set());
  KILU_TRY(registry.add([flags](const rtc::InterceptorContext&) -> Result<std::unique_ptr<rtc::Interceptor>> {
    return std::unique_ptr<rtc::Interceptor>(std::make_unique<SenderKeyframeWish>(flags));
  }));
  if (viewer->preview) return ok_status();
  return registry.add([link](const rtc::InterceptorContext&) -> Result<std::unique_ptr<rtc::Interceptor>> {
    return std::unique_ptr<rtc::Interceptor>(std::make_unique<KeyframeThrottle>(link));
  });
}

}  // namespace kilu::media
