#include "rtc/pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kilu::rtc {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

Message video(std::uint16_t seq, Instant at, std::size_t payload = 988) {  // 1000 bytes with header
  RtpPacket p;
  p.ssrc = 1;
  p.sequence_number = seq;
  p.payload = Bytes(payload, 0);
  return Message{std::move(p), at};
}

// Drives the pacer the way the chain does: timers when due, collecting what leaves and when.
struct Drive {
  Pacer& pacer;
  std::vector<std::pair<Instant, Message>> out;
  void drain(Instant at) {
    while (auto m = pacer.take_outgoing()) out.emplace_back(at, std::move(*m));
  }
  void until(Instant end) {
    while (auto due = pacer.next_timer()) {
      if (*due > end) break;
      ASSERT_TRUE(pacer.on_timer(*due));
      drain(*due);
    }
  }
};

TEST(PacerTest, SpreadsABurstAtThePacingRate) {
  Pacer pacer({.burst_budget_bits = 48000, .pacing_rate_bps = 800000, .interval_budget_bits = 48000});
  Drive run{pacer};
  for (std::uint16_t i = 0; i < 100; ++i) ASSERT_TRUE(pacer.accept_outgoing(video(i, t0)));
  run.drain(t0);
  EXPECT_EQ(run.out.size(), 6u) << "the burst budget goes at once (48000 bits = 6 packets)";
  run.until(t0 + 5s);
  ASSERT_EQ(run.out.size(), 100u);
  EXPECT_EQ(pacer.next_timer(), std::nullopt) << "an empty pacer needs no timer";
  // 94 packets of 8000 bits at 800 kbit/s: 0.94 s, within a tick or two.
  const auto last = run.out.back().first - t0;
  EXPECT_GE(last, 920ms);
  EXPECT_LE(last, 960ms);
  // Order is kept, and no 100 ms window carries more than the rate plus the burst.
  for (std::size_t i = 0; i < run.out.size(); ++i) {
    EXPECT_EQ(run.out[i].second.rtp().sequence_number, i);
    std::size_t in_window = 0;
    for (const auto& [at, m] : run.out)
      if (at >= run.out[i].first && at < run.out[i].first + 100ms) ++in_window;
    EXPECT_LE(in_window * 8000, 80000u + 48000u + 8000u);
  }
}

TEST(PacerTest, RtcpPassesAndTheQueueIsBounded) {
  Pacer pacer({.burst_budget_bits = 8000, .pacing_rate_bps = 300000, .interval_budget_bits = 8000});
  for (std::uint16_t i = 0; i < 600; ++i) ASSERT_TRUE(pacer.accept_outgoing(video(i, t0)));
  // One packet left with the burst; 512 wait; the rest were dropped and counted.
  EXPECT_EQ(pacer.queued(), 512u);
  EXPECT_EQ(pacer.dropped(), 600u - 512u - 1u);

  ASSERT_TRUE(pacer.accept_outgoing(Message{std::vector<RtcpPacket>{PictureLossIndication{1, 2}}, t0}));
  std::vector<Message> out;
  while (auto m = pacer.take_outgoing()) out.push_back(std::move(*m));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is_rtp());
  EXPECT_FALSE(out[1].is_rtp()) << "RTCP does not wait behind 512 packets";

  // Incoming messages pass unchanged.
  ASSERT_TRUE(pacer.accept_incoming(Message{std::vector<RtcpPacket>{Goodbye{{5}, ""}}, t0}));
  auto in = pacer.take_incoming();
  ASSERT_TRUE(in);
  EXPECT_EQ(std::get<Goodbye>(in->rtcp().at(0)).ssrcs, (std::vector<std::uint32_t>{5}));
}

TEST(PacerTest, PacesAtAFactorOfTheTargetButNeverStops) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A pacer built with a rate that is not a positive number still sends; a good one is taken as
  // given, not scaled.
  for (double bad : {0.0, -5.0, nan, inf}) {
    Pacer pacer({.burst_budget_bits = 8000, .pacing_rate_bps = bad, .interval_budget_bits = 8000});
    EXPECT_GT(pacer.pacing_rate(), 0) << bad;
    EXPECT_TRUE(std::isfinite(pacer.pacing_rate())) << bad;
  }
  EXPECT_EQ(Pacer({.pacing_rate_bps = 1e6}).pacing_rate(), 1e6);

  // A target notice: the rate becomes the factor times it; one that is not a positive number (or
  // whose rate would not be finite) leaves the rate as it was. The notice passes on either way.
  struct Case {
    double target;
    double rate;  // after it, starting from 1e6
  };
  for (const Case& c :
       {Case{2e6, 5e6}, Case{300000, 750000}, Case{150e6, 375e6}, Case{0.0, 1e6}, Case{-1.0, 1e6},
        Case{nan, 1e6}, Case{inf, 1e6}, Case{std::numeric_limits<double>::max(), 1e6}}) {
    Pacer pacer({.burst_budget_bits = 8000, .pacing_rate_bps = 1e6, .interval_budget_bits = 8000});
    ASSERT_TRUE(pacer.accept_event(TargetBitrate{c.target}));
    const auto passed = pacer.take_event();
    ASSERT_TRUE(passed) << "the notice passes on";
    EXPECT_TRUE(std::holds_alternative<TargetBitrate>(*passed));
    EXPECT_EQ(pacer.pacing_rate(), c.rate) << c.target;
  }
}

TEST(PacerTest, AFrameLeavesWellWithinItsIntervalAtTheTarget) {
  // A 1080p60 viewer at 15 Mbit/s: a 25 kB frame (200 kbit) is more than the 16.7 ms interval's
  // share of the target (250 kbit at most fits, with nothing left for the next frame's start).
  // Beyond the burst it leaves at 2.5 x 15 Mbit/s: (200000 - 60000) / 37.5e6 = 3.7 ms.
  Pacer pacer({.burst_budget_bits = 60000, .pacing_rate_bps = 15e6, .interval_budget_bits = 60000});
  ASSERT_TRUE(pacer.accept_event(TargetBitrate{15e6}));
  Drive run{pacer};
  for (std::uint16_t i = 0; i < 25; ++i) ASSERT_TRUE(pacer.accept_outgoing(video(i, t0)));
  run.drain(t0);
  EXPECT_EQ(run.out.size(), 8u) << "the burst budget goes at once (60000 bits, the last one in debt)";
  run.until(t0 + 1s);
  ASSERT_EQ(run.out.size(), 25u);
  const auto last = run.out.back().first - t0;
  EXPECT_GE(last, 3ms) << "still paced, not one burst";
  EXPECT_LE(last, 5ms);
}

TEST(PacerTest, TicksGatherPacketsOnACommonGrid) {
  // A 720p30 viewer at 4 Mbit/s: a 14-packet frame. Beyond the burst, each tick waits until the
  // credit covers several packets, and every tick falls on the millisecond grid, so viewers whose
  // frames arrive a little apart still tick together.
  const auto on_grid = [](Instant at) {
    return at.time_since_epoch() % std::chrono::milliseconds(1) == Instant::duration{};
  };
  std::vector<Instant> first_ticks;
  for (const auto arrival : {t0 + 200us, t0 + 700us}) {
    Pacer pacer({.burst_budget_bits = 48000, .pacing_rate_bps = 5e6, .interval_budget_bits = 48000});
    ASSERT_TRUE(pacer.accept_event(TargetBitrate{4e6}));
    ASSERT_TRUE(pacer.take_event());
    Drive run{pacer};
    for (std::uint16_t i = 0; i < 14; ++i) ASSERT_TRUE(pacer.accept_outgoing(video(i, arrival, 1188)));
    run.drain(arrival);
    EXPECT_EQ(run.out.size(), 5u) << "the burst budget goes at once";
    first_ticks.push_back(*pacer.next_timer());
    std::size_t ticks = 0;
    while (auto due = pacer.next_timer()) {
      EXPECT_TRUE(on_grid(*due));
      ASSERT_TRUE(pacer.on_timer(*due));
      run.drain(*due);
      ++ticks;
    }
    ASSERT_EQ(run.out.size(), 14u);
    EXPECT_LE(ticks, 3u) << "9 packets after the burst, several per tick";
    // 86400 bits at 10 Mbit/s is 8.6 ms; no later than that and a tick of the grid.
    EXPECT_LE(run.out.back().first - arrival, 9600us);
  }
  EXPECT_EQ(first_ticks[0], first_ticks[1]) << "frames 0.5 ms apart tick together";
}

TEST(PacerTest, HoldsASourceAboveTheTargetToTheTarget) {
  // One encode serves viewers of different speeds: a viewer whose target is below the source's
  // rate gets the factor's rate only for the window's worth of the target, then the target.
  Pacer pacer({.burst_budget_bits = 8000, .pacing_rate_bps = 1e6, .interval_budget_bits = 8000});
  ASSERT_TRUE(pacer.accept_event(TargetBitrate{1e6}));
  Drive run{pacer};
  for (std::uint16_t i = 0; i < 200; ++i) ASSERT_TRUE(pacer.accept_outgoing(video(i, t0)));  // 1.6 Mbit
  run.until(t0 + 5s);
  ASSERT_EQ(run.out.size(), 200u);
  // 1.6 Mbit less the window's 50000 bits at 1 Mbit/s, within a few ticks: 1.55 s (at 2.5 times
  // the target throughout it would be 0.64 s).
  const auto last = run.out.back().first - t0;
  EXPECT_GE(last, 1500ms);
  EXPECT_LE(last, 1580ms);
  // The window's credit goes early, at 2.5 Mbit/s: 7 packets in the first 20 ms.
  std::size_t early = 0;
  for (const auto& [at, m] : run.out)
    if (at < t0 + 20ms) ++early;
  EXPECT_GE(early, 6u);
}

}  // namespace
}  // namespace kilu::rtc
