/*
 * Judges a connection's state from the instants it was last heard and last consented. check picks
 * at most one verdict, in a fixed order: handshake first, then consent, then quiet or reconnected.
 * next_check gives the earliest instant at which check could return something other than
 * unchanged.
 */
#include "rtc/liveness.h"

namespace kilu::rtc {

// Only a connection on its way up or up is judged; "failed" and "closed" are final.
bool Liveness::judged(PeerConnectionState state) {
  return state == PeerConnectionState::new_ || state == PeerConnectionState::connecting ||
         state == PeerConnectionState::connected || state == PeerConnectionState::disconnected;
}

Liveness::Verdict Liveness::check(PeerConnectionState state, bool can_send, Instant now) const {
  if (!judged(state)) return Verdict::unchanged;
  // Before the keys are in place, only the handshake deadline counts; if begin() never ran there
  // is no deadline, so nothing expires.
  if (!keyed_)
    return handshake_deadline_ && now >= *handshake_deadline_ ? Verdict::handshake_expired
                                                              : Verdict::unchanged;
  if (state != PeerConnectionState::connected && state != PeerConnectionState::disconnected)
    return Verdict::unchanged;
  // Consent comes before quiet: with last consent at 0 s and a check at 30 s, the verdict is
  // expired even if the peer was heard at 29 s.
  if (now - last_consent_ >= kConsentLimit) return Verdict::expired;
  if (state == PeerConnectionState::disconnected && can_send && now - last_heard_ < kQuietLimit)
    return Verdict::reconnected;
  if (state == PeerConnectionState::connected && now - last_heard_ >= kQuietLimit) return Verdict::quiet;
  return Verdict::unchanged;
}

std::optional<Instant> Liveness::next_check(PeerConnectionState state) const {
  if (!judged(state)) return std::nullopt;
  if (!keyed_) return handshake_deadline_;
  std::optional<Instant> next;
  // A disconnected connection has no quiet deadline, since it recovers only when heard, so only
  // its consent expiry is scheduled.
  if (state == PeerConnectionState::connected) next = last_heard_ + kQuietLimit;
  if (state == PeerConnectionState::connected || state == PeerConnectionState::disconnected) {
    const Instant expiry = last_consent_ + kConsentLimit;
    if (!next || expiry < *next) next = expiry;
  }
  return next;
}

}  // namespace kilu::rtc
