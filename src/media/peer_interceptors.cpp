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

AudioPriority::AudioPriority(double x, TargetBitrateCell target_bitrate, KeyframeGate keyframe_gate,
                             RaiseKeyframe keyframe)
    : target_bitrate_(std::move(target_bitrate)),
      keyframe_gate_(std::move(keyframe_gate)),
      keyframe_(std::move(keyframe)),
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
    reset();
    return {};
  }
  paced_video_.push_back({packet.ssrc, packet.sequence_number, message.instant});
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
    if (found != paced_video_.end()) paced_video_.erase(found);
  }
  return message;
}

Status AudioPriority::on_timer(rtc::Instant now) {
  check_deadline(now);
  return pacer_->on_timer(now);
}

std::optional<rtc::Instant> AudioPriority::next_timer() const {
  std::optional<rtc::Instant> next = pacer_->next_timer();
  if (!paced_video_.empty()) {
    const rtc::Instant deadline = paced_video_.front().instant + kVideoDeadline;
    if (!next || deadline < *next) next = deadline;
  }
  return next;
}

void AudioPriority::local_stream_added(const rtc::StreamInfo& stream) {
  if (stream.mime_type.size() >= 6 && stream.mime_type.starts_with("audio/"))
    audio_ssrcs_.insert(stream.ssrc);
}

void AudioPriority::local_stream_removed(const rtc::StreamInfo& stream) {
  audio_ssrcs_.erase(stream.ssrc);
}

void AudioPriority::check_deadline(rtc::Instant now) {
  if (paced_video_.empty()) return;
  const rtc::Instant oldest = paced_video_.front().instant;
  if (oldest <= now && now - oldest >= kVideoDeadline) reset();
}

void AudioPriority::reset() {
  const double p1 = std::max(burst_budget_, 12000.0);
  const double p2 = clamp_target_bitrate(target_bitrate_->load());
  const double p3 = std::min(std::max(p2 / 10, 12000.0), p1);
  pacer_ = std::make_unique<rtc::Pacer>(pacer_settings(p1, p2, p3));
  paced_video_.clear();
  keyframe_gate_->store(true);
  if (keyframe_) keyframe_();
}

Status Feedback::accept_incoming(rtc::Message message) {
  if (!message.is_rtp()) {
    const auto& packets = message.rtcp();
    if (std::any_of(packets.begin(), packets.end(), is_keyframe_request) && keyframe_) keyframe_();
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
    KILU_TRY(registry.add([=](const rtc::InterceptorContext&) -> Result<std::unique_ptr<rtc::Interceptor>> {
      return std::unique_ptr<rtc::Interceptor>(
          std::make_unique<AudioPriority>(initial_target, target_bitrate, keyframe_gate, keyframe));
    }));
  }
  KILU_TRY(registry.add_default_set());
  return registry.add(
      [keyframe](const rtc::InterceptorContext&) -> Result<std::unique_ptr<rtc::Interceptor>> {
        return std::unique_ptr<rtc::Interceptor>(std::make_unique<Feedback>(keyframe));
      });
}

}  // namespace kilu::media
