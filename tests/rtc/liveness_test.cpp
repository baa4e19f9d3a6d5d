#include "rtc/liveness.h"

#include <gtest/gtest.h>

namespace kilu::rtc {
namespace {

using namespace std::chrono_literals;
using Verdict = Liveness::Verdict;
using State = PeerConnectionState;

const Instant t0 = Instant{} + 1000s;

// Started at t0 and heard last at t0 + 20 s: quiet from 25 s, consent gone at 30 s (the keys'
// handshake was the last proof, no SRTCP since); only "connected" and "disconnected" are judged,
// and a quiet peer is taken back only when it can be sent to.
TEST(LivenessTest, VerdictsAtTheirLimits) {
  struct Case {
    State state;
    bool can_send;
    std::chrono::milliseconds at;  // after t0
    Verdict verdict;
  };
  for (const Case& c : {
           Case{State::connected, true, 24999ms, Verdict::unchanged},
           Case{State::connected, true, 25s, Verdict::quiet},
           Case{State::disconnected, true, 24999ms, Verdict::reconnected},
           Case{State::disconnected, false, 24999ms, Verdict::unchanged},
           Case{State::disconnected, true, 25s, Verdict::unchanged},
           Case{State::disconnected, true, 30s, Verdict::expired},
           Case{State::connected, true, 30s, Verdict::expired},
           Case{State::connecting, true, 60s, Verdict::unchanged},
           Case{State::failed, true, 60s, Verdict::unchanged},
       }) {
    Liveness liveness;
    liveness.start(t0);
    liveness.heard(t0 + 20s);
    EXPECT_EQ(liveness.check(c.state, c.can_send, t0 + c.at), c.verdict)
        << to_string(c.state) << " at " << c.at.count() << " ms";
  }
}

// The next check is the quiet limit while connected, the consent's end while disconnected; a
// packet the peer protected moves the consent's end.
TEST(LivenessTest, NextCheck) {
  Liveness liveness;
  liveness.start(t0);
  liveness.heard(t0 + 20s);
  EXPECT_EQ(liveness.next_check(State::connected), t0 + 25s);
  EXPECT_EQ(liveness.next_check(State::disconnected), t0 + 30s);
  EXPECT_EQ(liveness.next_check(State::connecting), std::nullopt);
  liveness.consented(t0 + 20s);
  EXPECT_EQ(liveness.next_check(State::disconnected), t0 + 50s);
  EXPECT_EQ(liveness.check(State::disconnected, true, t0 + 49s), Verdict::unchanged);
}

// A connection that never gets its keys: judged from its answer, which stands for the first
// consent (a viewer that went away while it joined is let go 30 s after it); without an answer it
// is not judged.
TEST(LivenessTest, KeysDueWithinTheConsentLimitOfTheAnswer) {
  struct Case {
    bool answered;
    State state;
    std::chrono::milliseconds at;  // after t0
    Verdict verdict;
    std::optional<Instant> next;
  };
  for (const Case& c : {
           Case{true, State::new_, 29999ms, Verdict::unchanged, t0 + 30s},
           Case{true, State::new_, 30s, Verdict::expired, t0 + 30s},
           Case{true, State::connecting, 29999ms, Verdict::unchanged, t0 + 30s},
           Case{true, State::connecting, 30s, Verdict::expired, t0 + 30s},
           Case{false, State::connecting, 600s, Verdict::unchanged, std::nullopt},
           Case{false, State::new_, 600s, Verdict::unchanged, std::nullopt},
           Case{true, State::failed, 600s, Verdict::unchanged, std::nullopt},
       }) {
    Liveness liveness;
    if (c.answered) liveness.answered(t0);
    EXPECT_EQ(liveness.check(c.state, false, t0 + c.at), c.verdict)
        << to_string(c.state) << " at " << c.at.count() << " ms";
    EXPECT_EQ(liveness.next_check(c.state), c.next) << to_string(c.state);
  }
  // The keys came: from then on the usual limits, from the handshake.
  Liveness liveness;
  liveness.answered(t0);
  liveness.start(t0 + 20s);
  EXPECT_EQ(liveness.check(State::disconnected, false, t0 + 49s), Verdict::unchanged);
  EXPECT_EQ(liveness.next_check(State::disconnected), t0 + 50s);
}

}  // namespace
}  // namespace kilu::rtc
