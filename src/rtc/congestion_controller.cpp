/*
 * Turns transport-wide feedback and receiver loss reports into one target bitrate. on_feedback
 * passes each packet that arrived to add_arrival, which gathers packets into send bursts; each
 * closed burst gives a delay delta to on_group_delta, whose least-squares trend goes to detect,
 * which sets signal_ and adapts the threshold, while standing_queue can set overuse on its own.
 * on_tick then calls decrease or increase according to signal_, and on_loss_report keeps a
 * separate loss_cap_. target_bitrate takes the smaller of the two, and the acked_ window bounds
 * both directions through acknowledged_bitrate.
 */
#include "rtc/congestion_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kilu::rtc {

namespace {

constexpr auto kGroupSpan = std::chrono::milliseconds(5);
constexpr std::int64_t kBurstArrivalUs = 5000;
constexpr std::size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr double kOveruseTimeMs = 10.0;
constexpr std::int64_t kAckedWindowUs = 500000;
constexpr std::int64_t kAckedMinimumSpanUs = 100000;
constexpr double kDecreaseFactor = 0.85;
constexpr double kIncreasePerSecond = 1.08;
constexpr std::int64_t kBaseDelayWindowUs = 10000000;
constexpr std::int64_t kStandingWindowUs = 500000;
constexpr std::int64_t kStandingQueueUs = 30000;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Sliding-window minimum: the front is the smallest value of the window.
void push_minimum(std::deque<std::pair<std::int64_t, std::int64_t>>& q, std::int64_t at, std::int64_t value,
                  std::int64_t window) {
  while (!q.empty() && q.back().second >= value) q.pop_back();
  // The loop above pops every value no smaller than the new one, so values rise from front to back
  // and the front is the window's minimum; pushing 50, 40, 45 leaves (40, 45). The new entry is
  // never older than at - window, so the queue never empties and front() stays valid.
  q.emplace_back(at, value);
  while (q.front().first < at - window) q.pop_front();
}

// Both helpers turn chrono durations into doubles, so fractional milliseconds and seconds survive
// the arithmetic below.
double ms(Instant::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double seconds(Instant::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

CongestionController::CongestionController(CongestionSettings s) : settings_(s) {
  // A minimum that is not finite or not positive falls back to the default; a maximum below the
  // minimum collapses onto it, so min 500k and max 200k give a fixed 500k.
  if (!std::isfinite(settings_.min_bps) || settings_.min_bps <= 0) settings_.min_bps = kMinTargetBitrate;
  if (!std::isfinite(settings_.max_bps) || settings_.max_bps < settings_.min_bps)
    settings_.max_bps = settings_.min_bps;
  // A start value that is not a number starts at the minimum rather than at nothing.
  if (!std::isfinite(settings_.start_bps)) settings_.start_bps = settings_.min_bps;
  settings_.start_bps = std::clamp(settings_.start_bps, settings_.min_bps, settings_.max_bps);
  delay_target_ = settings_.start_bps;
  // An infinite cap means loss does not limit the target until on_loss_report sets a finite one.
  loss_cap_ = kInfinity;
}

double CongestionController::target_bitrate() const {
  const double t = std::min(delay_target_, loss_cap_);
  if (!std::isfinite(t)) return settings_.min_bps;  // (only +infinity can reach here)
  return std::clamp(t, settings_.min_bps, settings_.max_bps);
}

std::optional<double> CongestionController::acknowledged_bitrate() const {
  // At least two entries spanning 100 ms are needed. Example: entries from 0 to 200000 µs, 25000
  // bytes in all, 1000 in the first: 24000 × 8 bits over 0.2 s is 960000 bit/s.
  if (acked_.size() < 2) return std::nullopt;
  const std::int64_t span = acked_.back().first - acked_.front().first;
  if (span < kAckedMinimumSpanUs) return std::nullopt;
  // The first packet's bytes arrived before the span began.
  const double bits = 8.0 * static_cast<double>(acked_bytes_ - acked_.front().second);
  return bits / (static_cast<double>(span) / 1e6);
}

double CongestionController::response_time_ms() const {
  // With the default 200 ms round trip this is 300 ms, the shortest gap decrease allows between
  // two drops.
  return round_trip_ms_ + 100.0;
}

void CongestionController::on_round_trip(double s) {
  if (!std::isfinite(s) || s <= 0) return;
  // Each sample gets weight 0.2, in ms: 200 ms smoothed and a 0.1 s sample give 0.8 × 200 + 0.2 ×
  // 100 = 180, kept within 10..2000.
  round_trip_ms_ = std::clamp(0.8 * round_trip_ms_ + 0.2 * s * 1000.0, 10.0, 2000.0);
}

void CongestionController::on_feedback(const std::vector<PacketResult>& results, Instant now) {
  bool any = false;
  for (const auto& r : results) {
    // Lost packets (no arrival) add nothing to the delay estimate or the acknowledged bytes.
    if (!r.arrival_us) continue;
    any = true;
    add_arrival(r.sent_at, *r.arrival_us, r.bytes);
    // Acknowledged bytes, by arrival time; late arrivals older than the window are left out.
    if (!acked_.empty() && *r.arrival_us < acked_.back().first - kAckedWindowUs) continue;
    // Stamping an entry with the newest time when it arrives out of order keeps the deque ordered
    // by time, so trimming from the front stays correct.
    acked_.emplace_back(std::max(*r.arrival_us, acked_.empty() ? *r.arrival_us : acked_.back().first),
                        r.bytes);
    acked_bytes_ += r.bytes;
    // Trimming keeps at least one entry, so acked_bytes_ always matches the deque's sum.
    while (acked_.size() > 1 && acked_.back().first - acked_.front().first > kAckedWindowUs) {
      acked_bytes_ -= acked_.front().second;
      acked_.pop_front();
    }
  }
  // A feedback in which nothing arrived changes nothing, not even has_feedback_, so the start rate
  // holds until a packet is acknowledged.
  if (!any) return;
  if (!has_feedback_) {
    has_feedback_ = true;
    // The first feedback starts the growth clock, so the first tick's increase counts time from
    // here and not from start-up.
    last_update_ = now;
  }
  // Overuse acts on the feedback at once rather than waiting for a tick; decrease itself allows
  // one drop per response time.
  if (signal_ == DelaySignal::overusing) decrease(now);
}

void CongestionController::add_arrival(Instant sent_at, std::int64_t arrival_us, std::size_t bytes) {
  if (!current_.valid) {
    current_ = {sent_at, sent_at, arrival_us, bytes, true};
    return;
  }
  if (sent_at < current_.first_sent) return;  // reordered: belongs to a group already closed
  // propagation is the arrival gap minus the send gap in ms; it is negative when packets came out
  // faster than they were sent, as from a draining queue.
  const std::int64_t arrival_gap = arrival_us - current_.last_arrival_us;
  const double propagation = static_cast<double>(arrival_gap) / 1000.0 - ms(sent_at - current_.last_sent);
  const bool same_send_burst = sent_at - current_.first_sent <= kGroupSpan;
  const bool arrived_in_burst = arrival_gap >= 0 && arrival_gap <= kBurstArrivalUs && propagation < 0;
  // Example: a group started at send time t; a packet sent at t + 8 ms that arrives 2 ms after the
  // last one has propagation 2 − 8 = −6 and joins the group despite its send time.
  if (same_send_burst || arrived_in_burst) {
    current_.last_sent = std::max(current_.last_sent, sent_at);
    current_.last_arrival_us = std::max(current_.last_arrival_us, arrival_us);
    current_.bytes += bytes;
    return;
  }
  // The delta compares the last packets of two consecutive groups, so the first group closed
  // yields no delta.
  if (previous_.valid) {
    const double send_delta = ms(current_.last_sent - previous_.last_sent);
    const double arrival_delta =
        static_cast<double>(current_.last_arrival_us - previous_.last_arrival_us) / 1000.0;
    // A negative arrival delta (groups reordered in transit) is skipped rather than counted as
    // delay shrinking.
    if (arrival_delta >= 0) on_group_delta(send_delta, arrival_delta, current_.last_arrival_us);
  }
  // This only ever sets overuse; detect is what sets the signal back to normal or underusing.
  if (standing_queue(current_)) signal_ = DelaySignal::overusing;
  previous_ = current_;
  current_ = {sent_at, sent_at, arrival_us, bytes, true};
}

bool CongestionController::standing_queue(const Group& g) {
  const std::int64_t sent_us =
      std::chrono::duration_cast<std::chrono::microseconds>(g.last_sent.time_since_epoch()).count();
  // The unknown clock offset is constant, so comparing two minima of this value cancels it.
  const std::int64_t delay = g.last_arrival_us - sent_us;  // plus an unknown clock offset
  const std::int64_t at = g.last_arrival_us;
  // Checked before the push: the ten-second minimum must be at least 500 ms old, so the recent
  // window is not simply the same samples. Example: base minimum 20000 µs and recent minimum 55000
  // µs differ by 35000 > 30000, which is overuse.
  const bool enough_history = !base_delay_.empty() && at - base_delay_.front().first >= kStandingWindowUs;
  push_minimum(base_delay_, at, delay, kBaseDelayWindowUs);
  push_minimum(recent_delay_, at, delay, kStandingWindowUs);
  return enough_history && recent_delay_.front().second - base_delay_.front().second > kStandingQueueUs;
}

void CongestionController::on_group_delta(double send_delta_ms, double arrival_delta_ms,
                                          std::int64_t arrival_us) {
  deltas_ = std::min<std::size_t>(deltas_ + 1, 1000);
  // The delay growth sums arrival minus send gaps, so a steady queue keeps the sum flat and a
  // growing one makes it climb.
  accumulated_delay_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * accumulated_delay_ms_;
  if (!first_arrival_us_) first_arrival_us_ = arrival_us;
  window_.emplace_back(static_cast<double>(arrival_us - *first_arrival_us_) / 1000.0, smoothed_delay_ms_);
  if (window_.size() > kTrendWindow) window_.pop_front();

  // Until 20 points are in the window the last trend stands (0 at first); the slope is smoothed
  // delay ms per ms of arrival time.
  double trend = previous_trend_;
  if (window_.size() == kTrendWindow) {
    double mx = 0, my = 0;
    for (const auto& [x, y] : window_) {
      mx += x;
      my += y;
    }
    mx /= static_cast<double>(window_.size());
    my /= static_cast<double>(window_.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : window_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    // den is zero only when all arrival times are equal, which would make the slope undefined.
    if (den > 0) trend = num / den;
  }
  detect(trend, send_delta_ms, arrival_us);
}

void CongestionController::detect(double trend, double send_delta_ms, std::int64_t arrival_us) {
  if (deltas_ < 2) return;
  // Example: trend 0.05 after 60 or more deltas gives 60 × 0.05 × 4 = 12, below the starting
  // threshold 12.5, so the signal is normal.
  const double modified = static_cast<double>(std::min<std::size_t>(deltas_, 60)) * trend * kTrendGain;
  if (modified > threshold_) {
    // Overuse is only declared after more than 10 ms of it in more than one delta, with a trend
    // not falling; until then signal_ keeps its previous value.
    overuse_ms_ = overuse_ms_ < 0 ? send_delta_ms / 2 : overuse_ms_ + send_delta_ms;
    ++overuse_count_;
    if (overuse_ms_ > kOveruseTimeMs && overuse_count_ > 1 && trend >= previous_trend_) {
      overuse_ms_ = 0;
      overuse_count_ = 0;
      signal_ = DelaySignal::overusing;
    }
  } else if (modified < -threshold_) {
    overuse_ms_ = -1;
    overuse_count_ = 0;
    signal_ = DelaySignal::underusing;
  } else {
    overuse_ms_ = -1;
    overuse_count_ = 0;
    signal_ = DelaySignal::normal;
  }
  previous_trend_ = trend;
  update_threshold(modified, arrival_us);
}

void CongestionController::update_threshold(double modified, std::int64_t arrival_us) {
  if (!last_threshold_update_us_) last_threshold_update_us_ = arrival_us;
  const double magnitude = std::abs(modified);
  // The clock is still moved on for a spike, so the next update does not count the time across it.
  if (magnitude > threshold_ + 15.0) {  // a spike: do not let it move the threshold
    last_threshold_update_us_ = arrival_us;
    return;
  }
  // Below the threshold it moves faster than above it. Example: threshold 12.5, magnitude 5, 20 ms
  // since the last update: 12.5 + 0.039 × (−7.5) × 20 = 6.65, within 6..600.
  const double k = magnitude < threshold_ ? 0.039 : 0.0087;
  const double dt = std::min(static_cast<double>(arrival_us - *last_threshold_update_us_) / 1000.0, 100.0);
  threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * std::max(dt, 0.0), 6.0, 600.0);
  last_threshold_update_us_ = arrival_us;
}

void CongestionController::decrease(Instant now) {
  // One drop per response time, so a single queue is not answered with several drops before it
  // drains.
  if (last_decrease_ && ms(now - *last_decrease_) < response_time_ms()) return;
  const auto acked = acknowledged_bitrate();
  double next = kDecreaseFactor * (acked ? *acked : delay_target_);
  // Never above the current target: acknowledged 1,000,000 gives 850,000, but a target of 800,000
  // stays.
  next = std::min(next, delay_target_);
  if (acked) {
    // What the link carried when it filled up: its capacity, averaged over overuses.
    const double kbps = *acked / 1000.0;
    if (capacity_kbps_) {
      const double sigma = std::sqrt(capacity_var_ * *capacity_kbps_);
      // A capacity of 1000 kbps with variance 0.4 has sigma 20, so an acknowledged rate below 940
      // kbps means the link shrank and the average starts again.
      if (kbps < *capacity_kbps_ - 3 * sigma) capacity_kbps_.reset();
    }
    if (!capacity_kbps_) {
      capacity_kbps_ = kbps;
    } else {
      constexpr double alpha = 0.05;
      *capacity_kbps_ = (1 - alpha) * *capacity_kbps_ + alpha * kbps;
      const double norm = std::max(*capacity_kbps_, 1.0);
      // The variance is normalized by the capacity and kept within 0.4..2.5, so sigma scales with
      // the square root of the rate.
      capacity_var_ = std::clamp(
          (1 - alpha) * capacity_var_ + alpha * (*capacity_kbps_ - kbps) * (*capacity_kbps_ - kbps) / norm,
          0.4, 2.5);
    }
  }
  delay_target_ = std::clamp(next, settings_.min_bps, settings_.max_bps);
  last_decrease_ = now;
  // Resetting the growth clock means no increase credits the time before this drop.
  last_update_ = now;
}

void CongestionController::increase(Instant now) {
  const double dt = last_update_ ? std::clamp(seconds(now - *last_update_), 0.0, 1.0) : 0.0;
  // The clock moves on even when the target holds, so time spent overusing or underusing is never
  // credited later; growth is capped at one second per call.
  last_update_ = now;
  if (signal_ != DelaySignal::normal || dt <= 0) return;
  const double old = delay_target_;
  double next = old;
  bool near_capacity = false;
  if (capacity_kbps_) {
    const double sigma = std::sqrt(capacity_var_ * *capacity_kbps_);
    // Above capacity + 3 sigma the old capacity estimate is dropped and growth turns
    // multiplicative again.
    if (old / 1000.0 > *capacity_kbps_ + 3 * sigma)
      capacity_kbps_.reset();  // the link grew
    else
      near_capacity = old / 1000.0 > *capacity_kbps_ - 3 * sigma;
  }
  if (near_capacity) {
    // About one packet more per round trip.
    const double bits_per_frame = old / 30.0;
    const double packets = std::max(1.0, std::ceil(bits_per_frame / (1200.0 * 8)));
    const double per_second = std::max(4000.0, (bits_per_frame / packets) / (response_time_ms() / 1000.0));
    next = old + per_second * dt;
  } else {
    next = old * std::pow(kIncreasePerSecond, dt);
  }
  if (const auto acked = acknowledged_bitrate()) {
    const double bound = 1.5 * *acked + 10000;
    // Growth stops at 1.5 × acknowledged + 10 kbit/s but never lowers the target: acknowledged
    // 500k gives bound 760k, so 800k growing to 820k stays at 800k.
    if (next > bound) next = std::max(bound, std::min(old, next));
  }
  delay_target_ = std::clamp(next, settings_.min_bps, settings_.max_bps);
}

void CongestionController::on_tick(Instant now) {
  // Before any feedback the target stays at its start value.
  if (!has_feedback_) return;
  if (signal_ == DelaySignal::overusing)
    decrease(now);
  else
    increase(now);
}

void CongestionController::on_loss_report(double fraction, Instant now) {
  if (!std::isfinite(fraction)) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // The time since the previous report, capped at 2 s, sets how far a low-loss report lifts the
  // cap.
  const double dt = last_loss_report_ ? std::clamp(seconds(now - *last_loss_report_), 0.0, 2.0) : 0.0;
  last_loss_report_ = now;
  if (fraction > 0.1) {
    if (!last_loss_decrease_ || ms(now - *last_loss_decrease_) >= 300.0 + round_trip_ms_) {
      // At most once per 300 ms plus a round trip, the cap becomes the current target times (1 −
      // loss / 2): 1,000,000 with 20 % loss gives 900,000.
      loss_cap_ = std::max(settings_.min_bps, target_bitrate() * (1 - 0.5 * fraction));
      last_loss_decrease_ = now;
    }
  } else if (fraction < 0.02 && std::isfinite(loss_cap_)) {
    loss_cap_ *= std::pow(kIncreasePerSecond, dt);
    // Once the cap reaches the delay-based target it is removed, so it cannot later sit above it
    // unnoticed.
    if (loss_cap_ >= delay_target_) loss_cap_ = kInfinity;
  }
}

}  // namespace kilu::rtc
