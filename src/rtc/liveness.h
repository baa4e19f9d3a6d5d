// Liveness of a connection. Its keys must be in place (ICE connected and the DTLS handshake done)
// within a handshake limit of the transport's start, or the connection is "failed". Once media
// flows, a peer not heard from for kQuietLimit is "disconnected" (the media session pauses its
// video), and "connected" again when it speaks. Only what passed this connection's authentication
// counts as heard: SRTP and SRTCP that the keys unprotect (libsrtp's replay check included) and
// DTLS records the session accepted; a datagram that merely comes from the peer's address proves
// nothing. Consent to send (RFC 7675) lasts kConsentLimit after the last packet that proves the
// peer is still there and still wants the media: an SRTCP packet it protected with the keys of
// this very connection (a browser sends receiver reports and feedback every second or more
// often), or the DTLS handshake that made those keys. Once it expired, the connection is "failed".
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
  static constexpr std::chrono::seconds kHandshakeLimit{30};

  explicit Liveness(std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit)
      : handshake_limit_(handshake_limit) {}

  // The transport starts: the keys are due within the handshake limit.
  void begin(Instant now) {
    if (!keyed_) handshake_deadline_ = now + handshake_limit_;
  }
  // The keys are in place: the peer was heard and consented now.
  void start(Instant now) {
    keyed_ = true;
    last_heard_ = last_consent_ = now;
  }
  // A packet that passed this connection's authentication.
  void heard(Instant now) { last_heard_ = now; }
  // A packet only the peer could have protected.
  void consented(Instant now) { last_consent_ = now; }

  enum class Verdict {
    unchanged,
    reconnected,        // "disconnected", heard again: "connected"
    quiet,              // "connected", not heard for kQuietLimit: "disconnected"
    expired,            // consent expired: "failed"
    handshake_expired,  // no keys within the handshake limit: "failed"
  };
  // What the connection in `state` should become at `now`; `can_send` says that ICE is connected and
  // the keys are in place (a quiet peer is taken back only then).
  Verdict check(PeerConnectionState state, bool can_send, Instant now) const;
  // The next instant check() may have a verdict for a connection in `state`, if any.
  std::optional<Instant> next_check(PeerConnectionState state) const;

 private:
  static bool judged(PeerConnectionState state);

  std::chrono::steady_clock::duration handshake_limit_;
  std::optional<Instant> handshake_deadline_;
  bool keyed_ = false;
  Instant last_heard_{};
  Instant last_consent_{};
};

}  // namespace kilu::rtc
