#include "rtc/liveness.h"

namespace kilu::rtc {

Liveness::Verdict Liveness::check(PeerConnectionState state, bool can_send, Instant now) const {
  if (state == PeerConnectionState::new_ || state == PeerConnectionState::connecting)
    return answered_ && now - last_consent_ >= kConsentLimit ? Verdict::expired : Verdict::unchanged;
  if (state != PeerConnectionState::connected && state != PeerConnectionState::disconnected)
    return Verdict::unchanged;
  if (now - last_consent_ >= kConsentLimit) return Verdict::expired;
  if (state == PeerConnectionState::disconnected && can_send && now - last_heard_ < kQuietLimit)
    return Verdict::reconnected;
  if (state == PeerConnectionState::connected && now - last_heard_ >= kQuietLimit) return Verdict::quiet;
  return Verdict::unchanged;
}

std::optional<Instant> Liveness::next_check(PeerConnectionState state) const {
  std::optional<Instant> next;
  if (state == PeerConnectionState::new_ || state == PeerConnectionState::connecting) {
    if (answered_) next = last_consent_ + kConsentLimit;
    return next;
  }
  if (state == PeerConnectionState::connected) next = last_heard_ + kQuietLimit;
  if (state == PeerConnectionState::connected || state == PeerConnectionState::disconnected) {
    const Instant expiry = last_consent_ + kConsentLimit;
    if (!next || expiry < *next) next = expiry;
  }
  return next;
}

}  // namespace kilu::rtc
