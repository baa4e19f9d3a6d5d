// The pacer: outgoing RTP waits in a queue and leaves on short timer ticks at the pacing rate,
// so that a keyframe does not reach the network as one burst. RTCP passes without waiting.
//
// Credit grows at the pacing rate up to the burst budget; one tick releases packets while there
// is credit, at most the per-interval budget (a packet may take the credit below zero; the debt
// is paid first). A packet handed in while the queue holds `queue_limit` packets is dropped and
// counted. Incoming messages pass unchanged; a target bitrate that travels with them (set by the
// congestion controller) becomes the pacing rate: never above the target, since the source may
// not follow it (what does not fit waits, and beyond the queue limit is dropped). A rate that is
// not a positive number is ignored (also at construction, where the minimum of 300 kbit/s stands
// in): the pacer never stops.
//
// Sans-IO like every interceptor: driven by one task at a time.
#pragma once

#include <cstdint>
#include <deque>

#include "rtc/interceptor.h"

namespace kilu::rtc {

struct PacerSettings {
  double burst_budget_bits = 48000;
  double pacing_rate_bps = 300000;
  double interval_budget_bits = 12000;
  std::size_t queue_limit = 512;
};

class Pacer : public PassThroughInterceptor {
 public:
  static constexpr std::chrono::milliseconds kTick{1};

  explicit Pacer(PacerSettings settings);

  Status accept_incoming(Message message) override;
  Status accept_outgoing(Message message) override;
  Status accept_event(InterceptorEvent event) override;
  Status on_timer(Instant now) override;
  std::optional<Instant> next_timer() const override;

  // Ignores a rate that is not finite and positive.
  void set_pacing_rate(double bits_per_second);
  double pacing_rate() const { return settings_.pacing_rate_bps; }
  const PacerSettings& settings() const { return settings_; }
  std::size_t queued() const { return queue_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  void refill(Instant now);
  void release(Instant now);

  PacerSettings settings_;
  std::deque<Message> queue_;
  double credit_bits_;
  std::optional<Instant> last_refill_;
  std::uint64_t dropped_ = 0;
};

// The wire size a packet is paced by: header, extensions and payload (SRTP adds a few bytes).
std::size_t paced_size(const Message& message);

}  // namespace kilu::rtc
