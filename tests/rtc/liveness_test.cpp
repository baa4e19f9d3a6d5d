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

// The transport began at t0 with a 10 s handshake limit: until the keys are in place a connection
// on its way up (or whose ICE dropped) fails at the limit and is judged by nothing else; once they
// are, the limit is over and the quiet and consent limits run from that instant.
TEST(LivenessTest, HandshakeLimit) {
  struct Case {
    State state;
    std::optional<std::chrono::seconds> keyed;  // after t0
    std::chrono::milliseconds at;               // after t0
    Verdict verdict;
  };
  for (const Case& c : {
           Case{State::new_, {}, 9999ms, Verdict::unchanged},
           Case{State::new_, {}, 10s, Verdict::handshake_expired},
           Case{State::connecting, {}, 9999ms, Verdict::unchanged},
           Case{State::connecting, {}, 10s, Verdict::handshake_expired},
           Case{State::disconnected, {}, 10s, Verdict::handshake_expired},
           Case{State::failed, {}, 60s, Verdict::unchanged},
           Case{State::closed, {}, 60s, Verdict::unchanged},
           Case{State::connected, 9s, 13s, Verdict::unchanged},
           Case{State::connected, 9s, 14s, Verdict::quiet},
           Case{State::disconnected, 9s, 39s, Verdict::expired},
       }) {
    Liveness liveness(10s);
    liveness.begin(t0);
    if (c.keyed) liveness.start(t0 + *c.keyed);
    EXPECT_EQ(liveness.check(c.state, true, t0 + c.at), c.verdict)
        << to_string(c.state) << " at " << c.at.count() << " ms";
  }
  Liveness never_begun(10s);
  EXPECT_EQ(never_begun.check(State::new_, false, t0 + 60s), Verdict::unchanged);
  EXPECT_EQ(never_begun.next_check(State::new_), std::nullopt);
  Liveness liveness(10s);
  liveness.begin(t0);
  EXPECT_EQ(liveness.next_check(State::connecting), t0 + 10s);
  EXPECT_EQ(liveness.next_check(State::failed), std::nullopt);
  liveness.start(t0 + 2s);
  EXPECT_EQ(liveness.next_check(State::connected), t0 + 7s);
}

}  // namespace
}  // namespace kilu::rtc
