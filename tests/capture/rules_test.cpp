// The frame rules: scaling, window checks, pacing, keyframe spacing and the repeat schedule.
#include <gtest/gtest.h>

#include "capture/capture_handler.h"
#include "capture/encode_pipeline.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;

TEST(ScaledSize, FollowsHeightNeverEnlargesAndStaysEven) {
  struct Case {
    std::uint32_t w, h, resolution;
    OutputSize out;
  };
  const Case cases[] = {
      {1920, 1080, 720, {1280, 720}},
      {1920, 1080, 1440, {1920, 1080}},
      {1920, 1080, 1080, {1920, 1080}},
      {1, 1, 720, {2, 2}},
      {1001, 601, 2160, {1000, 600}},
      {1366, 768, 720, {1280, 720}},
      {2560, 1440, 1080, {1920, 1080}},
      {3840, 2160, 720, {1280, 720}},
      {0, 0, 720, {2, 2}},
      {801, 3, 2160, {800, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_size(c.w, c.h, c.resolution), c.out) << c.w << "x" << c.h << "@" << c.resolution;
  }
}

TEST(WindowFrameUsable, AllowsSixteenPixelsOfSlackOnly) {
  const WindowMetrics client{true, 800, 600, false};
  EXPECT_TRUE(window_frame_usable(client, 800, 600));
  EXPECT_TRUE(window_frame_usable(client, 784, 600));   // 16 narrower
  EXPECT_FALSE(window_frame_usable(client, 783, 600));  // 17 narrower
  EXPECT_TRUE(window_frame_usable(client, 800, 584));
  EXPECT_FALSE(window_frame_usable(client, 800, 583));
  EXPECT_TRUE(window_frame_usable(client, 900, 700));                     // larger frames pass
  EXPECT_FALSE(window_frame_usable({true, 800, 600, true}, 800, 600));    // minimised
  EXPECT_FALSE(window_frame_usable({false, 800, 600, false}, 800, 600));  // size unknown
  EXPECT_FALSE(window_frame_usable({true, 0, 600, false}, 800, 600));
  EXPECT_FALSE(window_frame_usable(client, 0, 600));
  // The addition saturates instead of wrapping round.
  EXPECT_TRUE(window_frame_usable({true, 0xFFFFFFFFu, 1, false}, 0xFFFFFFF0u, 1));
}

TEST(PaceFrame, AdvancesByWholeIntervalsAndRestartsWhenBehind) {
  const Instant t0{};
  const Duration interval = frame_interval(60);
  PaceState pace;
  ASSERT_TRUE(pace_frame(pace, t0, 60));
  EXPECT_EQ(*pace.deadline, t0 + interval);

  // 0.4 ms early passes, and the deadline moves on from the old one, not from the frame.
  const Instant early = t0 + interval - 400us;
  ASSERT_TRUE(pace_frame(pace, early, 60));
  EXPECT_EQ(*pace.deadline, t0 + 2 * interval);

  // 0.6 ms early is dropped and leaves the deadline alone.
  EXPECT_FALSE(pace_frame(pace, t0 + 2 * interval - 600us, 60));
  EXPECT_EQ(*pace.deadline, t0 + 2 * interval);

  // After a pause of several intervals the deadline restarts from the frame.
  const Instant late = t0 + 10 * interval + 3ms;
  ASSERT_TRUE(pace_frame(pace, late, 60));
  EXPECT_EQ(*pace.deadline, late + interval);

  // A new rate passes at once, whatever the old deadline.
  ASSERT_TRUE(pace_frame(pace, late + 1ms, 30));
  EXPECT_EQ(*pace.deadline, late + 1ms + frame_interval(30));
  EXPECT_EQ(pace.fps, 30u);
}

// A spacing whose last forced keyframe, if any, was stamped `at`.
KeyframeSpacing forced_at(std::optional<Instant> at) {
  KeyframeSpacing spacing;
  if (at) spacing.forced(*at);
  return spacing;
}

TEST(KeyframeSpacing, SpacesSessionRequestsBy200MsAndViewersBy1S) {
  const Instant now = Instant{} + 10s;
  const KeyframeAsks none, session{true, false}, viewer{false, true}, both{true, true};
  struct Case {
    KeyframeAsks asks;
    std::optional<Instant> last_forced;
    std::optional<Duration> wait;
  };
  const Case cases[] = {
      {none, now - 2s, std::nullopt},
      {session, std::nullopt, Duration::zero()},
      {session, now - 50ms, Duration(150ms)},
      {session, now - 200ms, Duration::zero()},
      {session, now - 2s, Duration::zero()},
      {session, now + 1s, Duration(200ms)},  // later than now: 0 passed
      {viewer, std::nullopt, Duration::zero()},
      {viewer, now - 300ms, Duration(700ms)},
      {viewer, now - 1s, Duration::zero()},
      {viewer, now + 1s, Duration(1s)},
      {both, now - 300ms, Duration::zero()},  // the session's keyframe serves the viewers too
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(forced_at(cases[i].last_forced).wait_left(cases[i].asks, now), cases[i].wait);
  }
}

TEST(RepeatSchedule, StillScreenRepeats24TimesAtTheRateThenTwiceASecond) {
  RepeatState repeat;
  Instant now{};
  ASSERT_EQ(plan_pass(repeat, true, false, now), PassKind::new_frame);
  restart_repeats(repeat, 30, now);

  std::vector<Duration> gaps;
  Instant last = now;
  for (int i = 0; i < 28; ++i) {
    // The thread sleeps exactly until the deadline it is given.
    const Duration wait = encoder_wait_limit(repeat, true, true, {}, KeyframeSpacing{}, now);
    ASSERT_GT(wait, Duration::zero());
    now += wait;
    ASSERT_EQ(plan_pass(repeat, false, false, now), PassKind::repeat);
    gaps.push_back(now - last);
    last = now;
  }
  for (int i = 0; i < 24; ++i) EXPECT_EQ(gaps[i], frame_interval(30)) << i;
  for (int i = 24; i < 28; ++i) EXPECT_EQ(gaps[i], Duration(500ms)) << i;

  // Before the deadline nothing is due; a new frame restarts the fast repeats.
  EXPECT_EQ(plan_pass(repeat, false, false, now + 1ms), PassKind::none);
  EXPECT_EQ(plan_pass(repeat, true, false, now + 1ms), PassKind::new_frame);
}

TEST(RepeatSchedule, WaitLimitHonoursKeyframeRequestsAndIdleness) {
  const Instant now = Instant{} + 5s;
  RepeatState repeat;
  repeat.deadline = now + 20ms;
  // Nothing to repeat or nothing wanted: wait up to a second.
  EXPECT_EQ(encoder_wait_limit(repeat, false, true, {true, false}, KeyframeSpacing{}, now), Duration(1s));
  EXPECT_EQ(encoder_wait_limit(repeat, true, false, {true, false}, KeyframeSpacing{}, now), Duration(1s));
  // The repeat deadline and a pending request both shorten the wait.
  EXPECT_EQ(encoder_wait_limit(repeat, true, true, {}, KeyframeSpacing{}, now), Duration(20ms));
  EXPECT_EQ(encoder_wait_limit(repeat, true, true, {true, false}, forced_at(now - 190ms), now),
            Duration(10ms));
  EXPECT_EQ(encoder_wait_limit(repeat, true, true, {false, true}, forced_at(now - 990ms), now),
            Duration(10ms));
  EXPECT_EQ(encoder_wait_limit(repeat, true, true, {true, false}, KeyframeSpacing{}, now), Duration::zero());
  repeat.deadline = now - 1ms;
  EXPECT_EQ(encoder_wait_limit(repeat, true, true, {}, KeyframeSpacing{}, now), Duration::zero());
  // A due keyframe makes a pass of its own even without a new frame.
  RepeatState idle;
  EXPECT_EQ(plan_pass(idle, false, true, now), PassKind::keyframe);
}

}  // namespace
}  // namespace kilu::capture
