/*
 * Feeds a congestion controller from traffic in both directions and queues its target bitrate as
 * an event. Outgoing RTP on registered local streams is tracked per SSRC for its highest sequence
 * number and the ranges of numbers it skipped. Incoming report blocks become a loss fraction that
 * leaves those ranges out, and transport-wide feedback is matched against the shared send log to
 * give per-packet results and a round-trip sample. A gap of kSilence between incoming messages
 * resets how older sends are counted. A target is queued after every incoming message and every
 * timer tick until close_interceptor.
 */
#include "rtc/congestion_control.h"

#include <algorithm>

namespace kilu::rtc {

CongestionControl::CongestionControl(CongestionSettings settings, std::shared_ptr<const TransportSendLog> log)
    : controller_(settings), log_(std::move(log)), next_(Instant{}) {}

void CongestionControl::hand_out_target() {
  events_.push_back(TargetBitrate{controller_.target_bitrate()});
}

void CongestionControl::local_stream_added(const StreamInfo& stream) {
  // try_emplace keeps existing state if the same SSRC is added twice.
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
        // The difference read as signed 16 bits handles wrap: highest 65535 and seq 2 give step 3,
        // recording the half-open range [65536, 65538).
        const auto step = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*s.highest)));
        if (step > 0) {  // older numbers are resends
          if (step > 1) {
            // Keeps at most kSkippedRanges ranges, dropping the oldest first.
            if (s.skipped.size() >= kSkippedRanges) s.skipped.pop_front();
            s.skipped.emplace_back(*s.highest + 1, *s.highest + step);
          }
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
    if (it == streams_.end() || !it->second.highest) continue;
    Stream& s = it->second;
    // The receiver's highest number, extended like ours (it cannot be ahead of what left).
    const auto low = static_cast<std::uint16_t>(b.highest_sequence);
    // Example: ours 70000 (low bits 4464) and a report of 4460 give a difference of -4, so highest
    // is 69996.
    const std::int64_t highest =
        *s.highest +
        static_cast<std::int16_t>(static_cast<std::uint16_t>(low - static_cast<std::uint16_t>(*s.highest)));
    if (s.reported_highest && highest <= *s.reported_highest) continue;  // nothing new, or stale
    // The skipped numbers this report covers for the first time: up to its highest number.
    std::int64_t skipped = 0;
    // Ranges are consumed up to highest: [10, 15) with highest 12 adds 3 and leaves [13, 15).
    while (!s.skipped.empty() && s.skipped.front().first <= highest) {
      auto& [first, end] = s.skipped.front();
      skipped += std::min(end, highest + 1) - first;
      if (end <= highest + 1) {
        s.skipped.pop_front();
      } else {
        first = highest + 1;
      }
    }
    // The first report only sets where counting starts, and so do those after a silence until one
    // covers what was sent before the receiver spoke again.
    if (!s.reported_highest || (s.unheard_until && *s.reported_highest < *s.unheard_until)) {
      s.reported_highest = highest;
      s.reported_lost = b.cumulative_lost;
      continue;
    }
    // Skipped numbers were never sent, yet the receiver counts them lost, so both terms drop them:
    // reported 100, now 120, skipped 5, loss 3 to 10 gives span 15 and missing 2.
    const std::int64_t span = highest - *s.reported_highest - skipped;
    const std::int64_t missing = std::int64_t{b.cumulative_lost} - s.reported_lost - skipped;
    // A span of 0x8000 or more is left out, but the baseline still moves forward.
    if (span > 0 && span < 0x8000) {
      expected += span;
      lost += std::clamp<std::int64_t>(missing, 0, span);
    }
    s.reported_highest = highest;
    s.reported_lost = b.cumulative_lost;
  }
  // The fraction pools every block in the call; nothing is reported when no block had new numbers.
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
    // The arrival cursor only moves forward, so received entries are walked in offset order.
    while (arrival != fb.received.end() &&
           static_cast<std::uint16_t>(arrival->sequence - fb.base_sequence) < offset)
      ++arrival;
    const TransportSendLog::Sent* sent = log_->find(seq);
    if (!sent) continue;  // not sent by us (or forgotten): nothing to learn from it
    // Such packets are marked reported but kept out of the results.
    if (heard_again_ && sent->at < *heard_again_) {  // sent while the receiver did not read
      newest_reported_ = seq;
      continue;
    }
    PacketResult r{sent->at, sent->bytes, std::nullopt};
    if (arrival != fb.received.end() &&
        static_cast<std::uint16_t>(arrival->sequence - fb.base_sequence) == offset) {
      r.arrival_us = arrival->arrival_us;
      // Keeps the smallest now minus send time among packets this feedback shows as received.
      if (now >= sent->at && (!shortest_round_trip || now - sent->at < *shortest_round_trip))
        shortest_round_trip = now - sent->at;
    }
    results.push_back(r);
    newest_reported_ = seq;
  }
  if (shortest_round_trip)
    controller_.on_round_trip(std::chrono::duration<double>(*shortest_round_trip).count());
  // Called even when no packet matched the log, with an empty vector.
  controller_.on_feedback(results, now);
}

Status CongestionControl::accept_incoming(Message message) {
  // Each stream's highest number at this moment becomes the mark read_reports and read_feedback
  // wait past.
  if (last_heard_ && message.instant - *last_heard_ >= kSilence) {
    heard_again_ = message.instant;
    for (auto& [ssrc, s] : streams_) s.unheard_until = s.highest;
  }
  // Only moves forward, so a message with an earlier instant cannot shorten the next silence.
  if (!last_heard_ || message.instant > *last_heard_) last_heard_ = message.instant;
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
  // Runs for every incoming message, RTP included.
  hand_out_target();
  return PassThroughInterceptor::accept_incoming(std::move(message));
}

Status CongestionControl::on_timer(Instant now) {
  if (closed_) return {};
  controller_.on_tick(now);
  hand_out_target();
  // next_ is the next wake time; close_interceptor clears it and on_timer then returns at once.
  next_ = now + kTick;
  return {};
}

Status CongestionControl::close_interceptor() {
  closed_ = true;
  next_.reset();
  return {};
}

InterceptorFactory congestion_control(CongestionSettings settings) {
  // settings is copied into the factory; a null transport_log makes read_feedback ignore all
  // feedback.
  return [settings](const InterceptorContext& c) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<CongestionControl>(settings, c.transport_log));
  };
}

}  // namespace kilu::rtc
