// The pacer: outgoing RTP waits in a queue and leaves on short timer ticks at the pacing rate,
// so that a keyframe does not reach the network as one burst. RTCP passes without waiting.
//
// Credit grows at the pacing rate up to the burst budget; one tick releases packets while there
// is credit, at most the per-interval budget (a packet may take the credit below zero; the debt
// is paid first). A packet handed in while the queue holds `queue_limit` packets is dropped and
// counted. RTP also spends a second credit, which grows at the target rate up to kTargetWindow
// of it (at least the burst budget): over any longer stretch no more than the target leaves.
//
// Incoming messages and notices pass unchanged; a TargetBitrate notice (the congestion
// controller's, handed out at the wire end) makes its bitrate the target rate, and the pacing rate
// kPacingFactor times it. Pacing at the target itself would spread every frame over a
// whole frame interval (an average 1080p60 frame at its target takes nearly the 16.7 ms to leave,
// a keyframe far longer), a delay the viewer sees on every frame. At kPacingFactor times the target a
// frame leaves in a fraction of the interval, still spread out rather than as one burst, while a source
// that sends more than the target (one encode serves viewers of different speeds) is still held
// to the target once the window's credit is spent: what does not fit waits here, not in the
// network's queues, and beyond the queue limit is dropped. A rate given at construction or by
// set_pacing_rate is both the pacing and the target rate, as given. A rate that is not a
// positive number is ignored (also at construction, where the controller's floor,
// kMinTargetBitrate, stands in): the pacer never stops.
//
// Ticks gather: the next tick waits until the credits cover what waits, up to the burst budget,
// the per-interval budget and kGather of the rate, so a tick releases a few packets together
// instead of one each, and ticks fall on a grid of kTick on the steady clock, so the pacers of
// every viewer of one broadcast tick at the same instants. Each timer wake-up costs a thread
// wake-up (on a virtual machine, an interrupt through the hypervisor), and so does each burst that
// reaches a receiver that sleeps; a tick per packet paid both once per packet and viewer. A frame
// leaves about as soon: the credit keeps growing while a tick waits, and the grid adds less than
// one tick.
//
// Sans-IO like every interceptor: driven by one task at a time.
#pragma once

#include <cstdint>
#include <deque>

#include "rtc/congestion_controller.h"
#include "rtc/interceptor.h"

namespace kilu::rtc {

struct PacerSettings {
  double burst_budget_bits = 48000;
  double pacing_rate_bps = kMinTargetBitrate;
  double interval_budget_bits = 12000;
  std::size_t queue_limit = 512;
};

class Pacer : public PassThroughInterceptor {
 public:
  static constexpr std::chrono::milliseconds kTick{1};
  // The pacing rate per bit/s of the congestion target.
  static constexpr double kPacingFactor = 2.5;
  // How much of the target rate may leave early, at the pacing rate, before it is back to the
  // target: a keyframe's first part, or frames above the target for that long.
  static constexpr std::chrono::milliseconds kTargetWindow{50};
  // At most this much of the rate is gathered for one tick (the congestion controller takes
  // packets sent within 5 ms as one group).
  static constexpr std::chrono::milliseconds kGather{5};

  explicit Pacer(PacerSettings settings);

  Status accept_outgoing(Message message) override;
  Status accept_event(InterceptorEvent event) override;
  Status on_timer(Instant now) override;
  std::optional<Instant> next_timer() const override;

  // Paces at the rate and holds the average to it; ignores a rate that is not finite and
  // positive.
  void set_pacing_rate(double bits_per_second);
  // Paces at kPacingFactor times the target and holds the average to the target; ignores a
  // target that is not finite and positive (or whose pacing rate would not be finite).
  void follow_target(double target_bits_per_second);
  double pacing_rate() const { return settings_.pacing_rate_bps; }
  double target_rate() const { return target_bps_; }
  const PacerSettings& settings() const { return settings_; }
  std::size_t queued() const { return queue_.size(); }
  // Throws away the `count` packets handed in last that still wait (all of them if fewer wait);
  // not counted as dropped.
  void drop_newest(std::size_t count);
  std::uint64_t dropped() const { return dropped_; }

 private:
  void refill(Instant now);
  void release(Instant now);

  // Both rates, unless the pacing rate is not finite or the target not positive.
  void set_rates(double pacing_bps, double target_bps);
  double target_credit_limit() const;
  // The credit at the given rate that releases what one tick should: what waits, up to the
  // budgets and kGather of the rate, less the last packet's share (a packet may leave in debt).
  double gathered_bits(double rate) const;

  PacerSettings settings_;
  double target_bps_;
  std::deque<Message> queue_;
  double queued_bits_ = 0;
  double credit_bits_;
  double target_credit_bits_;
  std::optional<Instant> last_refill_;
  std::uint64_t dropped_ = 0;
};

// The wire size a packet is paced by: header, extensions and payload (SRTP adds a few bytes).
std::size_t paced_size(const Message& message);

}  // namespace kilu::rtc
