// Liveness of a connection whose media flows. A peer not heard from for kQuietLimit is
// "disconnected" (the media session pauses its video), and "connected" again when it speaks.
// Consent to send (RFC 7675) lasts kConsentLimit after the last packet that proves the peer is
// still there and still wants the media: an SRTCP packet it protected with the keys of this very
// connection (a browser sends receiver reports and feedback every second or more often), or the
// DTLS handshake that made those keys. Once it expired, the connection is "failed". A connection
// that never gets its keys has as long from its answer: still "new" or "connecting" kConsentLimit
// after it, it is "failed" too (a viewer that went away while it joined is let go).
//
// Portable logic: the connection feeds it instants on its strand and applies its verdicts.
#pragma once

#include <chrono>
#include <optional>

#include "rtc/peer_event_handler.h"
#include "rtc/rtp.h"

namespace kilu::rtc {

class Liveness {
 public:
  static constexpr std::chrono::seconds kQuietLimit{5};
  static constexpr std::chrono::seconds kConsentLimit{30};

  // The answer is applied: it stands for the first consent, so the keys are due within
  // kConsentLimit.
  void answered(Instant now) {
    last_heard_ = last_consent_ = now;
    answered_ = true;
  }
  // The keys are in place: the peer was heard and consented now.
  void start(Instant now) { last_heard_ = last_consent_ = now; }
  // Any packet from the peer.
  void heard(Instant now) { last_heard_ = now; }
  // A packet only the peer could have protected.
  void consented(Instant now) { last_consent_ = now; }

  enum class Verdict {
    unchanged,
    reconnected,  // "disconnected", heard again: "connected"
    quiet,        // "connected", not heard for kQuietLimit: "disconnected"
    expired,      // consent expired: "failed"
  };
  // What the connection in `state` should become at `now`; `can_send` says that ICE is connected and
  // the keys are in place (a quiet peer is taken back only then).
  Verdict check(PeerConnectionState state, bool can_send, Instant now) const;
  // The next instant check() may have a verdict for a connection in `state`, if any.
  std::optional<Instant> next_check(PeerConnectionState state) const;

 private:
  Instant last_heard_{};
  Instant last_consent_{};
  bool answered_ = false;
};

}  // namespace kilu::rtc
