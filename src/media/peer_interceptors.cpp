#include "media/peer_interceptors.h"

#include <algorithm>
#include <cmath>

namespace kilu::media {
namespace {

rtc::PacerSettings pacer_settings(double burst_budget, double rate, double interval_budget) {
  rtc::PacerSettings settings;
  settings.burst_budget_bits = burst_budget;
  settings.pacing_rate_bps = rate;
  settings.interval_budget_bits = interval_budget;
  settings.queue_limit = AudioPriority::kVideoLimit;
  return settings;
}

bool is_keyframe_request(const rtc::RtcpPacket& packet) {
  return std::holds_alternative<rtc::PictureLossIndication>(packet) ||
         std::holds_alternative<rtc::FullIntraRequest>(packet);
}

}  // namespace

double clamp_target_bitrate(double bps) {
  if (std::isnan(bps)) return kMinTargetBitrate;
  return std::clamp(bps, kMinTargetBitrate, kMaxTargetBitrate);
}

void KeyframeRequests::want(rtc::Instant now) {
  wanted_ = true;
  on_timer(now);
}

void KeyframeRequests::on_timer(rtc::Instant now) {
  if (!wanted_ || (last_raised_ && now < *last_raised_ + back_off_)) return;
  // Requests that keep coming mean the link does not carry what they bring: each waits twice as
  // long as the one before. After a calm the viewer is served at once again.
  back_off_ = last_raised_ && now - *last_raised_ < kCalm ? std::min(back_off_ * 2, kLongest) : kShortest;
  last_raised_ = now;
  wanted_ = false;
  if (keyframe_) keyframe_();
}

void KeyframeRequests::flowed() {
  last_raised_.reset();
  back_off_ = kShortest;
}

std::optional<rtc::Instant> KeyframeRequests::next_timer() const {
  if (!wanted_ || !last_raised_) return std::nullopt;
  return *last_raised_ + back_off_;
}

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

AudioPriority::AudioPriority(double x, TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate,
                             RaiseKeyframe keyframe)
    : AudioPriority(std::make_shared<KeyframeRequests>(std::move(keyframe)), x, std::move(target_bitrate),
                    std::move(keyframe_gate)) {}

AudioPriority::AudioPriority(std::shared_ptr<KeyframeRequests> requests, double x,
                             TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate)
    : target_bitrate_(std::move(target_bitrate)),
      keyframe_gate_(std::move(keyframe_gate)),
      requests_(std::move(requests)),
      burst_budget_(std::max(0.004 * x, 48000.0)) {
  const double interval = std::min(std::max(x / 10, 12000.0), std::max(burst_budget_, 12000.0));
  pacer_ = std::make_unique<rtc::Pacer>(pacer_settings(burst_budget_, x, interval));
}

Status AudioPriority::accept_incoming(rtc::Message message) {
  return pacer_->accept_incoming(std::move(message));
}

std::optional<rtc::Message> AudioPriority::take_incoming() {
  return pacer_->take_incoming();
}

Status AudioPriority::accept_outgoing(rtc::Message message) {
  latest_ = std::max(latest_, message.instant);
  reopening_ |= keyframe_gate_->load();  // gated here or by the sender: a keyframe will open it
  check_deadline(message.instant);
  if (!message.is_rtp()) return pacer_->accept_outgoing(std::move(message));
  const rtc::RtpPacket& packet = message.rtp();
  if (audio_ssrcs_.contains(packet.ssrc)) {
    if (priority_audio_.size() >= kAudioLimit) priority_audio_.pop_front();
    priority_audio_.push_back(std::move(message));
    return {};
  }
  if (keyframe_gate_->load()) return {};
  if (paced_video_.size() >= kVideoLimit) {
    reset(message.instant);
    return {};
  }
  const bool keyframe = keyframe_packet(packet);
  if (reopening_) {
    reopening_ = false;
    opening_ = keyframe;
  }
  paced_video_.push_back({packet.ssrc, packet.sequence_number, message.instant, keyframe,
                          keyframe || (opening_ && keyframe_packets_ > 0)});
  if (!keyframe && keyframe_packets_ == 0) opening_ = false;  // the opening keyframe has left
  keyframe_packets_ += keyframe ? 1 : 0;
  return pacer_->accept_outgoing(std::move(message));
}

std::optional<rtc::Message> AudioPriority::take_outgoing() {
  if (!priority_audio_.empty()) {
    rtc::Message message = std::move(priority_audio_.front());
    priority_audio_.pop_front();
    return message;
  }
  auto message = pacer_->take_outgoing();
  if (message && message->is_rtp()) {
    const auto found = std::find_if(paced_video_.begin(), paced_video_.end(), [&](const PacedVideo& v) {
      return v.ssrc == message->rtp().ssrc && v.sequence == message->rtp().sequence_number;
    });
    if (found != paced_video_.end()) {
      if (!found->let_through && !flowing_since_) flowing_since_ = latest_;
      keyframe_packets_ -= found->keyframe ? 1 : 0;
      paced_video_.erase(found);
    }
  }
  return message;
}

Status AudioPriority::on_timer(rtc::Instant now) {
  latest_ = std::max(latest_, now);
  reopening_ |= keyframe_gate_->load();
  check_deadline(now);
  requests_->on_timer(now);
  return pacer_->on_timer(now);
}

std::optional<rtc::Instant> AudioPriority::next_timer() const {
  std::optional<rtc::Instant> next = pacer_->next_timer();
  const auto sooner = [&next](rtc::Instant at) {
    if (!next || at < *next) next = at;
  };
  if (!paced_video_.empty() && !paced_video_.front().let_through)
    sooner(paced_video_.front().instant + kVideoDeadline);
  if (auto request = requests_->next_timer()) sooner(*request);
  return next;
}

void AudioPriority::local_stream_added(const rtc::StreamInfo& stream) {
  if (stream.mime_type.size() >= 6 && stream.mime_type.starts_with("audio/"))
    audio_ssrcs_.insert(stream.ssrc);
  else
    video_types_[stream.ssrc] = stream.mime_type;
}

void AudioPriority::local_stream_removed(const rtc::StreamInfo& stream) {
  audio_ssrcs_.erase(stream.ssrc);
  video_types_.erase(stream.ssrc);
  keyframe_time_.erase(stream.ssrc);
}

// Every packet of a keyframe: its first shows it, the others share its timestamp.
bool AudioPriority::keyframe_packet(const rtc::RtpPacket& packet) {
  const auto type = video_types_.find(packet.ssrc);
  if (type != video_types_.end() && starts_keyframe(type->second, packet.payload)) {
    keyframe_time_[packet.ssrc] = packet.timestamp;
    return true;
  }
  const auto time = keyframe_time_.find(packet.ssrc);
  if (time == keyframe_time_.end()) return false;
  if (time->second == packet.timestamp) return true;
  keyframe_time_.erase(time);
  return false;
}

// A keyframe at the head of the backlog is let through, and after a reset what was handed in
// while the opening keyframe waited.
void AudioPriority::check_deadline(rtc::Instant now) {
  if (paced_video_.empty() || paced_video_.front().let_through) return;
  const rtc::Instant oldest = paced_video_.front().instant;
  if (oldest <= now && now - oldest >= kVideoDeadline) reset(now);
}

void AudioPriority::reset(rtc::Instant now) {
  const double p1 = std::max(burst_budget_, 12000.0);
  const double p2 = clamp_target_bitrate(target_bitrate_->load());
  const double p3 = std::min(std::max(p2 / 10, 12000.0), p1);
  pacer_ = std::make_unique<rtc::Pacer>(pacer_settings(p1, p2, p3));
  paced_video_.clear();
  keyframe_gate_->store(true);
  keyframe_time_.clear();
  keyframe_packets_ = 0;
  reopening_ = true;
  opening_ = false;
  // A viewer whose ordinary video flowed for a while between two resets keeps up in general: it
  // is served at once. One that only ever receives what is let through backs off.
  if (flowing_since_ && now - *flowing_since_ >= kFlowed) requests_->flowed();
  flowing_since_.reset();
  requests_->want(now);
}

Status Feedback::accept_incoming(rtc::Message message) {
  if (!message.is_rtp()) {
    const auto& packets = message.rtcp();
    if (std::any_of(packets.begin(), packets.end(), is_keyframe_request)) {
      if (requests_)
        requests_->want(message.instant);
      else if (keyframe_)
        keyframe_();
    }
  }
  return PassThroughInterceptor::accept_incoming(std::move(message));
}

rtc::CongestionSettings congestion_settings(double initial_target) {
  rtc::CongestionSettings settings;
  settings.start_bps = clamp_target_bitrate(initial_target);
  settings.min_bps = kMinTargetBitrate;
  settings.max_bps = kMaxTargetBitrate;
  return settings;
}

Status register_peer_interceptors(rtc::InterceptorRegistry& registry, bool preview, double initial_target,
                                  TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate,
                                  RaiseKeyframe keyframe) {
  if (!preview) {
    KILU_TRY(registry.add(rtc::congestion_control(congestion_settings(initial_target),
                                                  std::make_shared<Estimate>(target_bitrate))));
  }
  // One viewer's keyframe requests, shared by its AudioPriority (which also runs their timer) and
  // its Feedback: the chain is driven by one task at a time.
  auto requests = preview ? nullptr : std::make_shared<KeyframeRequests>(keyframe);
  if (!preview) {
    KILU_TRY(registry.add([=](const rtc::InterceptorContext&) -> Result<std::unique_ptr<rtc::Interceptor>> {
      return std::unique_ptr<rtc::Interceptor>(
          std::make_unique<AudioPriority>(requests, initial_target, target_bitrate, keyframe_gate));
    }));
  }
  KILU_TRY(registry.add_default_set());
  return registry.add(
      [keyframe, requests](const rtc::InterceptorContext&) -> Result<std::unique_ptr<rtc::Interceptor>> {
        return std::unique_ptr<rtc::Interceptor>(std::make_unique<Feedback>(keyframe, requests));
      });
}

}  // namespace kilu::media
