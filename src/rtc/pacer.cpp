/*
 * Runs the RTP queue behind the pacer's two credits. accept_outgoing sends non-RTP straight to
 * outgoing_ and queues RTP, then calls release; on_timer also calls release. release first refills
 * both credits for the time since the last refill, then moves packets from the front of the queue.
 * next_timer works out when both credits will cover gathered_bits, then rounds that instant up to
 * the kTick grid. queued_bits_ is the bit total of the queue and is reset to zero whenever the
 * queue empties.
 */
#include "rtc/pacer.h"

#include <algorithm>
#include <cmath>

namespace kilu::rtc {

namespace {
// NaN, infinity, zero and negative values all give the fallback.
double usable(double v, double fallback) {
  return std::isfinite(v) && v > 0 ? v : fallback;
}
}  // namespace

std::size_t paced_size(const Message& m) {
  if (!m.is_rtp()) return 0;
  const RtpPacket& p = m.rtp();
  // A 12-byte fixed header plus 4 bytes per CSRC; e.g. one CSRC and a 1000-byte payload give 1016.
  std::size_t size = 12 + 4 * p.csrcs.size() + p.payload.size() + p.padding;
  if (!p.extensions.empty()) {
    // A 4-byte block header, then 2 bytes plus the data for each element; alignment padding is not
    // counted.
    size += 4;
    for (const auto& e : p.extensions) size += 2 + e.data.size();
  }
  return size;
}

Pacer::Pacer(PacerSettings s) : settings_(s) {
  settings_.burst_budget_bits = usable(s.burst_budget_bits, 48000);
  settings_.pacing_rate_bps = usable(s.pacing_rate_bps, kMinTargetBitrate);
  settings_.interval_budget_bits = usable(s.interval_budget_bits, 12000);
  // A limit of zero becomes 1, so one packet can still wait.
  settings_.queue_limit = std::max<std::size_t>(s.queue_limit, 1);
  target_bps_ = settings_.pacing_rate_bps;
  credit_bits_ = settings_.burst_budget_bits;
  target_credit_bits_ = target_credit_limit();
}

double Pacer::target_credit_limit() const {
  return std::max(target_bps_ * std::chrono::duration<double>(kTargetWindow).count(),
                  settings_.burst_budget_bits);
}

void Pacer::set_rates(double pacing_bps, double target_bps) {
  // `!(target_bps > 0)` also rejects NaN; follow_target's product, if it overflows to infinity,
  // fails the finite check.
  if (!std::isfinite(pacing_bps) || !(target_bps > 0)) return;
  settings_.pacing_rate_bps = pacing_bps;
  target_bps_ = target_bps;
  // Lowering the target cuts the stored credit to the new limit; raising it adds nothing at once,
  // since refill grows it.
  target_credit_bits_ = std::min(target_credit_bits_, target_credit_limit());
}

void Pacer::set_pacing_rate(double bps) {
  set_rates(bps, bps);
}

void Pacer::follow_target(double target) {
  set_rates(kPacingFactor * target, target);
}

Status Pacer::accept_event(InterceptorEvent event) {
  if (const auto* target = std::get_if<TargetBitrate>(&event)) follow_target(target->bits_per_second);
  return PassThroughInterceptor::accept_event(std::move(event));
}

void Pacer::refill(Instant now) {
  // The first call only records the instant; a clock that does not advance adds no credit.
  if (!last_refill_ || now <= *last_refill_) {
    if (!last_refill_) last_refill_ = now;
    return;
  }
  const double elapsed = std::chrono::duration<double>(now - *last_refill_).count();
  // E.g. 1 ms at 5,000,000 bps adds 5000 bits, capped at the burst budget.
  credit_bits_ = std::min(settings_.burst_budget_bits, credit_bits_ + elapsed * settings_.pacing_rate_bps);
  target_credit_bits_ = std::min(target_credit_limit(), target_credit_bits_ + elapsed * target_bps_);
  last_refill_ = now;
}

void Pacer::release(Instant now) {
  refill(now);
  double spent = 0;
  // The budgets are checked before each packet, so one 9600-bit packet may leave on 100 bits of
  // credit, leaving -9500.
  while (!queue_.empty() && credit_bits_ > 0 && target_credit_bits_ > 0 &&
         spent < settings_.interval_budget_bits) {
    const double bits = 8.0 * static_cast<double>(paced_size(queue_.front()));
    credit_bits_ -= bits;
    target_credit_bits_ -= bits;
    queued_bits_ -= bits;
    spent += bits;
    outgoing_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (queue_.empty()) queued_bits_ = 0;  // no drift from the sums
}

Status Pacer::accept_outgoing(Message message) {
  if (!message.is_rtp()) {
    outgoing_.push_back(std::move(message));  // RTCP never waits
    return {};
  }
  if (queue_.size() >= settings_.queue_limit) {
    ++dropped_;
    return {};
  }
  // The message's own instant stands for now.
  const Instant now = message.instant;
  queued_bits_ += 8.0 * static_cast<double>(paced_size(message));
  queue_.push_back(std::move(message));
  release(now);
  return {};
}

void Pacer::drop_newest(std::size_t count) {
  for (; count > 0 && !queue_.empty(); --count) {
    queued_bits_ -= 8.0 * static_cast<double>(paced_size(queue_.back()));
    queue_.pop_back();
  }
  if (queue_.empty()) queued_bits_ = 0;
}

Status Pacer::on_timer(Instant now) {
  release(now);
  return {};
}

double Pacer::gathered_bits(double rate) const {
  // Called only after next_timer has checked that the queue is not empty.
  const double front = 8.0 * static_cast<double>(paced_size(queue_.front()));
  const double most = std::min({queued_bits_, settings_.burst_budget_bits, settings_.interval_budget_bits,
                                rate * std::chrono::duration<double>(kGather).count()});
  // E.g. 20000 queued, budgets 48000 and 12000, and 25000 at 5 Mbps over 5 ms give 12000; with a
  // 9600-bit front packet this is 2400.
  return std::max(most - front, 1.0);
}

std::optional<Instant> Pacer::next_timer() const {
  if (queue_.empty() || !last_refill_) return std::nullopt;
  // Never sooner than one tick away; then when both credits cover what one tick gathers.
  auto wait = std::chrono::duration_cast<Instant::duration>(kTick);
  const auto until_covered = [&](double credit, double rate) {
    const double want = gathered_bits(rate);
    if (credit >= want) return;
    // E.g. credit -1000 and want 2400 at 5 Mbps give 0.68 ms, so the one-tick minimum stands.
    const double seconds = (want - credit) / rate;
    wait =
        std::max(wait, std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds)));
  };
  until_covered(credit_bits_, settings_.pacing_rate_bps);
  until_covered(target_credit_bits_, target_bps_);
  // Up to the next instant of the grid.
  const auto tick = std::chrono::duration_cast<Instant::duration>(kTick).count();
  const auto due = (*last_refill_ + wait).time_since_epoch().count();
  // A ceiling division measured from the last refill; a due instant of 10.3 ticks becomes 11.
  return Instant{Instant::duration{(due + tick - 1) / tick * tick}};
}

}  // namespace kilu::rtc
