/*
 * Four interceptors over the same message chain, each passing incoming messages on. NackResponder
 * resends packets from the send history when NACKed, within a token bucket sized from a share of
 * the TargetBitrate notices; KeyframeRequestReader turns PLI and FIR into KeyframeRequest events;
 * SenderReporter sends sender reports, SDES and DLRR each interval and a BYE on close;
 * ReceiverReportReader writes report blocks of our SSRCs into the shared RemoteReports, with the
 * round trip.
 */
#include "rtc/default_interceptors.h"

#include <algorithm>
#include <cmath>

namespace kilu::rtc {

NackResponder::NackResponder(std::shared_ptr<const SendHistory> history) : history_(std::move(history)) {}

bool NackResponder::take_budget(const RtpPacket& packet) {
  // Until a usable target arrives, resends are not limited.
  if (!share_bps_) return true;
  // The payload plus a 12-byte fixed RTP header is what is charged.
  const double bits = 8.0 * static_cast<double>(packet.payload.size() + 12);
  if (budget_bits_ < bits) return false;
  budget_bits_ -= bits;
  return true;
}

Status NackResponder::accept_event(InterceptorEvent event) {
  if (const auto* target = std::get_if<TargetBitrate>(&event);
      target && std::isfinite(target->bits_per_second) && target->bits_per_second > 0)
    share_bps_ = target->bits_per_second * kResendShare;
  return PassThroughInterceptor::accept_event(std::move(event));
}

void NackResponder::refill(const Message& message) {
  if (!share_bps_) return;
  // The bucket holds a burst's worth of the share, at least 12000 bits; the first message fills
  // it. Example: a share of 100000 bit/s and 50 ms since the last refill add 5000 bits.
  const double depth = std::max(*share_bps_ * kResendBurst.count() / 1000.0, 12000.0);
  if (last_refill_ && message.instant > *last_refill_)
    budget_bits_ += *share_bps_ * std::chrono::duration<double>(message.instant - *last_refill_).count();
  else if (!last_refill_)
    budget_bits_ = depth;
  budget_bits_ = std::min(budget_bits_, depth);
  // An instant older than the last refill adds nothing and does not move the clock back.
  if (!last_refill_ || message.instant > *last_refill_) last_refill_ = message.instant;
}

Status NackResponder::accept_incoming(Message message) {
  refill(message);
  if (!message.is_rtp()) {
    for (const auto& p : message.rtcp()) {
      const auto* nack = std::get_if<Nack>(&p);
      if (!nack) continue;
      for (std::uint16_t seq : nack->lost) {
        const RtpPacket* sent = history_->find(nack->media_ssrc, seq);
        if (!sent) continue;
        auto& last = last_resent_[{nack->media_ssrc, seq}];
        // A packet is resent at most once per 100 ms; Instant{} in the map means never resent.
        if (last != Instant{} && message.instant - last < std::chrono::milliseconds(100)) continue;
        // A packet refused for budget is not stamped, so a later NACK for it can still be
        // answered.
        if (!take_budget(*sent)) continue;
        last = message.instant;
        outgoing_.push_back(Message{*sent, message.instant});
      }
    }
    if (last_resent_.size() > 4 * SendHistory::kPacketsKept) last_resent_.clear();
  }
  // The NACK itself still travels on inwards.
  incoming_.push_back(std::move(message));
  return {};
}

Status KeyframeRequestReader::accept_incoming(Message message) {
  if (!message.is_rtp()) {
    for (const auto& p : message.rtcp()) {
      if (const auto* pli = std::get_if<PictureLossIndication>(&p)) {
        events_.push_back(KeyframeRequest{pli->media_ssrc, message.instant});
        // Only the first PLI or FIR of a compound gives an event; a FIR with no entries names SSRC
        // 0.
        break;
      }
      if (const auto* fir = std::get_if<FullIntraRequest>(&p)) {
        events_.push_back(
            KeyframeRequest{fir->entries.empty() ? 0 : fir->entries.front().ssrc, message.instant});
        break;
      }
    }
  }
  incoming_.push_back(std::move(message));
  return {};
}

SenderReporter::SenderReporter(std::string cname, std::shared_ptr<const SendHistory> history,
                               std::function<std::uint64_t()> ntp_clock)
    : cname_(std::move(cname)), history_(std::move(history)), ntp_clock_(std::move(ntp_clock)) {}

void SenderReporter::local_stream_added(const StreamInfo& stream) {
  streams_[stream.ssrc] = stream;
  // Instant{} is in the past, so the first reports go out at the chain's first timer run.
  if (!next_ && !closed_) next_ = Instant{};  // first tick as soon as the chain runs timers
}

void SenderReporter::local_stream_removed(const StreamInfo& stream) {
  streams_.erase(stream.ssrc);
}

Status SenderReporter::accept_incoming(Message message) {
  if (!message.is_rtp()) {
    for (const auto& p : message.rtcp()) {
      const auto* xr = std::get_if<ExtendedReport>(&p);
      if (xr && xr->receiver_reference_time)
        reference_times_[xr->ssrc] = {ntp_middle(*xr->receiver_reference_time), message.instant};
    }
  }
  incoming_.push_back(std::move(message));
  return {};
}

std::vector<RtcpPacket> SenderReporter::reports(Instant now) {
  std::vector<RtcpPacket> out;
  const std::uint64_t ntp = ntp_clock_();
  SourceDescription sdes;
  std::optional<std::uint32_t> first_sent;
  for (const auto& [ssrc, info] : streams_) {
    const SentStreamCounters* c = history_->counters(ssrc);
    if (!c) continue;  // nothing sent yet: nothing to report
    SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp_time = ntp;
    // RTP time runs on from the newest packet's capture instant (RFC 3550 6.4.1).
    const double elapsed = std::chrono::duration<double>(now - c->last_captured_at).count();
    // Example: a 90000 Hz clock and 20 ms since the newest capture add 1800 to its timestamp.
    sr.rtp_time = c->last_timestamp +
                  static_cast<std::uint32_t>(std::llround(std::max(0.0, elapsed) * info.clock_rate));
    // First sends only: the receiver compares these with what it got of the stream.
    sr.packet_count = static_cast<std::uint32_t>(c->packets - c->retransmitted_packets);
    sr.octet_count = static_cast<std::uint32_t>(c->payload_octets - c->retransmitted_payload_octets);
    out.push_back(std::move(sr));
    sdes.chunks.push_back({ssrc, cname_});
    if (!first_sent) first_sent = ssrc;
  }
  // Without any stream that sent, no SDES or DLRR goes out either, and the reference times wait.
  if (!first_sent) return out;
  out.push_back(std::move(sdes));
  if (!reference_times_.empty()) {
    ExtendedReport xr;
    xr.ssrc = *first_sent;
    for (const auto& [remote, ref] : reference_times_) {
      const double delay = std::chrono::duration<double>(now - ref.received).count();
      xr.dlrr.push_back(
          {remote, ref.middle, static_cast<std::uint32_t>(std::llround(std::max(0.0, delay) * 65536.0))});
    }
    // Each reference time is answered once; the receiver's next XR gives a new one.
    reference_times_.clear();
    out.push_back(std::move(xr));
  }
  return out;
}

Status SenderReporter::on_timer(Instant now) {
  if (closed_) return {};
  // Rescheduled before building, so a report every kInterval follows whether or not anything was
  // sent.
  next_ = now + kInterval;
  auto packets = reports(now);
  if (!packets.empty()) outgoing_.emplace_back(std::move(packets), now);
  return {};
}

Status SenderReporter::close_interceptor() {
  if (closed_) return {};
  closed_ = true;
  next_.reset();
  const Instant now = std::chrono::steady_clock::now();
  auto packets = reports(now);
  Goodbye bye;
  for (const auto& [ssrc, info] : streams_)
    if (history_->counters(ssrc)) bye.ssrcs.push_back(ssrc);
  // Without a stream that sent, the final reports are dropped along with the empty BYE.
  if (!bye.ssrcs.empty()) {
    packets.push_back(std::move(bye));
    outgoing_.emplace_back(std::move(packets), now);
  }
  return {};
}

ReceiverReportReader::ReceiverReportReader(std::shared_ptr<RemoteReports> reports,
                                           std::function<std::uint64_t()> ntp_clock)
    : reports_(std::move(reports)), ntp_clock_(std::move(ntp_clock)) {}

void ReceiverReportReader::local_stream_added(const StreamInfo& stream) {
  clock_rates_[stream.ssrc] = stream.clock_rate;
}
void ReceiverReportReader::local_stream_removed(const StreamInfo& stream) {
  clock_rates_.erase(stream.ssrc);
}

void ReceiverReportReader::read(const ReportBlock& block, Instant now) {
  auto rate = clock_rates_.find(block.ssrc);
  if (rate == clock_rates_.end()) return;  // not one of ours
  auto& r = (*reports_)[block.ssrc];
  r.fraction_lost = block.fraction_lost;
  r.packets_lost = block.cumulative_lost;
  // Jitter in RTP units becomes seconds: 900 at 90000 Hz is 0.01 s; a zero clock rate gives 0.
  r.jitter_seconds = rate->second ? static_cast<double>(block.jitter) / rate->second : 0.0;
  if (block.last_sr != 0) {
    // RFC 3550 6.4.1: arrival - LSR - DLSR, all in 1/65536 s, modulo 2^32.
    const std::uint32_t arrival = ntp_middle(ntp_clock_());
    const std::uint32_t rtt = arrival - block.last_sr - block.delay_since_last_sr;
    // Unsigned wraparound handles the modulo; a difference with the top bit set would be negative
    // and is ignored. Example: arrival 70000, LSR 60000, DLSR 3000 give 7000/65536 ≈ 0.107 s.
    if (rtt < 0x80000000u) r.round_trip_seconds = rtt / 65536.0;
  }
  ++r.reports_received;
  r.received_at = now;
}

Status ReceiverReportReader::accept_incoming(Message message) {
  if (!message.is_rtp()) {
    for (const auto& p : message.rtcp()) {
      if (const auto* rr = std::get_if<ReceiverReport>(&p))
        for (const auto& b : rr->reports) read(b, message.instant);
      // Sender reports carry report blocks as well, so both kinds are read.
      if (const auto* sr = std::get_if<SenderReport>(&p))
        for (const auto& b : sr->reports) read(b, message.instant);
    }
  }
  incoming_.push_back(std::move(message));
  return {};
}

}  // namespace kilu::rtc
