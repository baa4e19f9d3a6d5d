#include "rtc/congestion_control.h"

#include <algorithm>

namespace kilu::rtc {

CongestionControl::CongestionControl(CongestionSettings settings, std::shared_ptr<const TransportSendLog> log,
                                     std::shared_ptr<TargetBitrateSink> sink)
    : controller_(settings), log_(std::move(log)), sink_(std::move(sink)), next_(Instant{}) {}

void CongestionControl::local_stream_added(const StreamInfo& stream) {
  streams_.try_emplace(stream.ssrc);
}

void CongestionControl::local_stream_removed(const StreamInfo& stream) {
  streams_.erase(stream.ssrc);
}

Status CongestionControl::accept_outgoing(Message message) {
  if (message.is_rtp()) {
    auto it = streams_.find(message.rtp().ssrc);
    if (it != streams_.end()) {
      Stream& s = it->second;
      const std::uint16_t seq = message.rtp().sequence_number;
      if (!s.highest) {
        s.highest = seq;
      } else {
        const auto step = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*s.highest)));
        if (step > 0) {  // older numbers are resends
          s.skipped += step - 1;
          *s.highest += step;
        }
      }
    }
  }
  return PassThroughInterceptor::accept_outgoing(std::move(message));
}

void CongestionControl::read_reports(const std::vector<ReportBlock>& blocks, Instant now) {
  std::int64_t expected = 0, lost = 0;
  for (const auto& b : blocks) {
    auto it = streams_.find(b.ssrc);
    if (it == streams_.end()) continue;
    Stream& s = it->second;
    if (s.last_report) {
      const std::int64_t skipped = s.skipped - s.skipped_at_last_report;
      const std::int64_t span = static_cast<std::int64_t>(b.highest_sequence) -
                                static_cast<std::int64_t>(s.last_report->highest_sequence) - skipped;
      const std::int64_t missing = std::int64_t{b.cumulative_lost} - s.last_report->cumulative_lost - skipped;
      if (span > 0 && span < 0x8000) {
        expected += span;
        lost += std::clamp<std::int64_t>(missing, 0, span);
      }
    }
    s.last_report = b;
    s.skipped_at_last_report = s.skipped;
  }
  if (expected > 0)
    controller_.on_loss_report(static_cast<double>(lost) / static_cast<double>(expected), now);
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
    for (const auto& p : message.rtcp()) {
      if (const auto* other = std::get_if<OtherRtcp>(&p); other && is_transport_feedback(*other)) {
        if (auto fb = parse_transport_feedback(*other)) read_feedback(*fb, message.instant);
      } else if (const auto* rr = std::get_if<ReceiverReport>(&p)) {
        read_reports(rr->reports, message.instant);
      } else if (const auto* sr = std::get_if<SenderReport>(&p)) {
        read_reports(sr->reports, message.instant);
      }
    }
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
