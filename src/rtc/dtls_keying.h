// The keys of a connection's media: the DTLS transport in its role, its start once ICE has a path,
// the handshake given up at the handshake limit, and the two SRTP sessions made from what the
// handshake exported. Strand only, but media_ready(), which any thread may read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/dtls_openssl.h"
#include "rtc/srtp_session.h"

namespace kilu::rtc {

enum class DtlsState { new_, connecting, connected, closed, failed };

// "new", "connecting", "connected", "closed", "failed": the words of the statistics.
const char* to_string(DtlsState state);

class DtlsKeying {
 public:
  struct Callbacks {
    std::function<void(ByteView)> send;  // one datagram to the peer
    std::function<void()> keyed;         // both SRTP sessions in place
    std::function<void()> failed;        // the handshake or the peer's certificate failed
    std::function<void()> closed;        // the peer sent close_notify
  };

  // Makes the transport: `client` when the answer made this side the active one. Until then the
  // keying is empty: no role, state "new", nothing to receive.
  Status begin(std::shared_ptr<DtlsCertificate> certificate, bool client,
               std::vector<Fingerprint> remote_fingerprints, Callbacks callbacks);
  // ICE has a path to the peer (the transport made): the handshake is under way, and the client
  // sends its first flight, once, however often the path comes back.
  void path_up();
  // The keys did not come within the handshake limit: no more resends, nothing the peer sends later.
  void abandon();
  // Whether the datagram held a DTLS record that passed the session's authentication.
  bool receive(ByteView datagram);
  // When the handshake's next resend is due, if one is pending.
  std::optional<std::chrono::steady_clock::duration> timeout() const;
  void handle_timeout();
  // The peer ended the session (close_notify or RTCP BYE): nothing more is protected to send.
  void remote_closed();
  void close();    // sends close_notify once connected
  void release();  // frees the transport and both sessions

  DtlsState state() const { return state_; }
  // "client", "server", or "unknown" before the transport is made.
  const char* role() const;
  bool media_ready() const { return media_ready_; }
  SrtpSession* srtp_out() const { return srtp_out_.get(); }
  SrtpSession* srtp_in() const { return srtp_in_.get(); }
  // The negotiated SRTP profile as the statistics name it; empty before the keys.
  const std::string& srtp_cipher() const { return srtp_cipher_; }
  // The peer's certificate once verified (DER and fingerprint), else null.
  const std::pair<Bytes, Fingerprint>* remote_certificate() const;

 private:
  void keys(SrtpKeys keys);
  void fail();
  bool running() const { return transport_ && !abandoned_; }

  Callbacks callbacks_;
  std::unique_ptr<DtlsTransport> transport_;
  bool client_ = false;
  bool started_ = false;
  bool abandoned_ = false;
  DtlsState state_ = DtlsState::new_;
  std::unique_ptr<SrtpSession> srtp_out_, srtp_in_;
  std::string srtp_cipher_;
  std::atomic<bool> media_ready_{false};
};

}  // namespace kilu::rtc
