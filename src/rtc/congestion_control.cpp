#include "rtc/congestion_control.h"

#include <algorithm>

namespace kilu::rtc {

CongestionControl::CongestionControl(CongestionSettings settings, std::shared_ptr<const TransportSendLog> log,
                                     std::shared_ptr<TargetBitrateSink> sink)
    : controller_(settings), log_(std::move(log)), sink_(std::move(sink)), next_(Instant{}) {}

void CongestionControl::local_stream_added(const StreamInfo& stream) {
  local_ssrcs_.insert(stream.ssrc);
}

void CongestionControl::local_stream_removed(const StreamInfo& stream) {
  local_ssrcs_.erase(stream.ssrc);
}

void CongestionControl::read_feedback(const TransportFeedback& fb, Instant now) {
  if (!log_) return;
  const std::int64_t base = log_->unwrap(fb.base_sequence);
  const std::int64_t end = base + fb.status_count;
  // Numbers already reported (feedback repeats after a loss) are not counted twice, and only
  // numbers the log still holds can be matched.
  const std::int64_t first =
      std::max({base, newest_reported_ + 1, end - std::int64_t{TransportSendLog::kKept}});
  if (first >= end) return;
  std::vector<PacketResult> results;
  results.reserve(static_cast<std::size_t>(end - first));
  auto arrival = fb.received.begin();
  std::optional<Instant::duration> shortest_round_trip;
  for (std::int64_t seq = first; seq < end; ++seq) {
    const auto offset = static_cast<std::uint16_t>(seq - base);
    while (arrival != fb.received.end() &&
           static_cast<std::uint16_t>(arrival->sequence - fb.base_sequence) < offset)
      ++arrival;
    const TransportSendLog::Sent* sent = log_->find(seq);
    if (!sent) continue;  // not sent by us (or forgotten): nothing to learn from it
    PacketResult r{sent->at, sent->bytes, std::nullopt};
    if (arrival != fb.received.end() &&
        static_cast<std::uint16_t>(arrival->sequence - fb.base_sequence) == offset) {
      r.arrival_us = arrival->arrival_us;
      if (now >= sent->at && (!shortest_round_trip || now - sent->at < *shortest_round_trip))
        shortest_round_trip = now - sent->at;
    }
    results.push_back(r);
    newest_reported_ = seq;
  }
  if (shortest_round_trip)
    controller_.on_round_trip(std::chrono::duration<double>(*shortest_round_trip).count());
  controller_.on_feedback(results, now);
}

Status CongestionControl::accept_incoming(Message message) {
  if (!message.is_rtp()) {
    std::optional<std::uint8_t> worst_loss;
    auto read_blocks = [&](const std::vector<ReportBlock>& blocks) {
      for (const auto& b : blocks)
        if (local_ssrcs_.contains(b.ssrc)) worst_loss = std::max(worst_loss.value_or(0), b.fraction_lost);
    };
    for (const auto& p : message.rtcp()) {
      if (const auto* other = std::get_if<OtherRtcp>(&p); other && is_transport_feedback(*other)) {
        if (auto fb = parse_transport_feedback(*other)) read_feedback(*fb, message.instant);
      } else if (const auto* rr = std::get_if<ReceiverReport>(&p)) {
        read_blocks(rr->reports);
      } else if (const auto* sr = std::get_if<SenderReport>(&p)) {
        read_blocks(sr->reports);
      }
    }
    if (worst_loss) controller_.on_loss_report(*worst_loss / 256.0, message.instant);
  }
  message.target_bitrate = controller_.target_bitrate();
  return PassThroughInterceptor::accept_incoming(std::move(message));
}

Status CongestionControl::on_timer(Instant now) {
  if (closed_) return {};
  controller_.on_tick(now);
  if (sink_) sink_->publish_target_bitrate(controller_.target_bitrate());
  next_ = now + kTick;
  return {};
}

Status CongestionControl::close_interceptor() {
  closed_ = true;
  next_.reset();
  return {};
}

InterceptorFactory congestion_control(CongestionSettings settings, std::shared_ptr<TargetBitrateSink> sink) {
  return [settings, sink](const InterceptorContext& c) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<CongestionControl>(settings, c.transport_log, sink));
  };
}

}  // namespace kilu::rtc
