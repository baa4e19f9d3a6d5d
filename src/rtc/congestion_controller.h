// The congestion controller: a target send bitrate from what the receiver reports.
//
// Delay-based: packets are grouped by send time (5 ms bursts); for consecutive groups the growth
// of the one-way delay (arrival gap minus send gap) is accumulated, smoothed, and its trend over
// the last 20 groups is fitted by least squares. A trend above an adaptive threshold is overuse
// (a queue is building): the target drops to 0.85 of the bitrate the receiver acknowledged. A
// trend below it is underuse (a queue drains): the target holds. Otherwise the target grows: 8 %
// a second, or by about one packet per round trip near the rate of the last overuse, never
// beyond 1.5 times the acknowledged bitrate. A queue that has not drained for half a second
// (one-way delay 30 ms above its minimum of the last ten seconds) is overuse as well: a full
// drop-tail queue shows loss but no trend.
// Loss-based: reports of more than 10 % loss on the network cap the target at (1 - loss / 2) of it;
// below 2 % the cap lifts again by 8 % a second.
// The target is the smaller of both, within [minimum, maximum]. Without any feedback it keeps
// its start value.
//
// Pure logic on given instants (no clock of its own); the receiver's arrival times are on its own
// clock, so only their differences are used.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "rtc/rtp.h"

namespace kilu::rtc {

// A target's bounds unless the settings say otherwise (bit/s). The floor is also where a pacer
// given no usable rate starts.
inline constexpr double kMinTargetBitrate = 300000;
inline constexpr double kMaxTargetBitrate = 150000000;

struct CongestionSettings {
  double start_bps = kMinTargetBitrate;
  double min_bps = kMinTargetBitrate;
  double max_bps = kMaxTargetBitrate;
};

// One packet of a feedback: when it left and, if it arrived, when (receiver clock, µs).
struct PacketResult {
  Instant sent_at{};
  std::size_t bytes = 0;
  std::optional<std::int64_t> arrival_us;
};

enum class DelaySignal { normal, overusing, underusing };

class CongestionController {
 public:
  explicit CongestionController(CongestionSettings settings);

  // The results of one feedback, in sending order.
  void on_feedback(const std::vector<PacketResult>& results, Instant now);
  // The fraction (0..1) of our packets a receiver report says were lost.
  void on_loss_report(double fraction_lost, Instant now);
  void on_round_trip(double seconds);
  // Lets the target grow with time; call often (every few tens of milliseconds).
  void on_tick(Instant now);

  double target_bitrate() const;
  std::optional<double> acknowledged_bitrate() const;
  DelaySignal delay_signal() const { return signal_; }
  const CongestionSettings& settings() const { return settings_; }

 private:
  struct Group {
    Instant first_sent{};
    Instant last_sent{};
    std::int64_t last_arrival_us = 0;
    std::size_t bytes = 0;
    bool valid = false;
  };
  void add_arrival(Instant sent_at, std::int64_t arrival_us, std::size_t bytes);
  void on_group_delta(double send_delta_ms, double arrival_delta_ms, std::int64_t arrival_us);
  bool standing_queue(const Group& group);
  void detect(double trend, double send_delta_ms, std::int64_t arrival_us);
  void update_threshold(double modified_trend, std::int64_t arrival_us);
  void decrease(Instant now);
  void increase(Instant now);
  double response_time_ms() const;

  CongestionSettings settings_;
  DelaySignal signal_ = DelaySignal::normal;
  double delay_target_;
  double loss_cap_;  // +infinity while loss is low
  bool has_feedback_ = false;

  // Packet groups.
  Group current_, previous_;
  // Trend over the delay growth.
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  std::optional<std::int64_t> first_arrival_us_;
  std::deque<std::pair<double, double>> window_;  // (arrival ms, smoothed delay ms)
  std::size_t deltas_ = 0;
  double threshold_ = 12.5;
  std::optional<std::int64_t> last_threshold_update_us_;
  double previous_trend_ = 0;
  // A standing queue: the smallest one-way delay of the last half second above the smallest of
  // the last ten seconds (drop-tail queues that stay full show no trend, only this).
  std::deque<std::pair<std::int64_t, std::int64_t>> base_delay_;    // (arrival µs, delay µs)
  std::deque<std::pair<std::int64_t, std::int64_t>> recent_delay_;  // the same, last 500 ms
  double overuse_ms_ = -1;
  int overuse_count_ = 0;

  // Acknowledged bitrate: received bytes by arrival time over the last half second.
  std::deque<std::pair<std::int64_t, std::size_t>> acked_;
  std::size_t acked_bytes_ = 0;

  // Rate control.
  std::optional<Instant> last_update_;
  std::optional<Instant> last_decrease_;
  std::optional<double> capacity_kbps_;  // average acknowledged rate at overuse
  double capacity_var_ = 0.4;
  double round_trip_ms_ = 200;
  std::optional<Instant> last_loss_decrease_;
  std::optional<Instant> last_loss_report_;
};

}  // namespace kilu::rtc
