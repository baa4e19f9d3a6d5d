// DTLS 1.2 with the use_srtp extension over OpenSSL 3, driven by hand: datagrams go in through
// receive(), records come out through the send callback, and the owner runs the retransmission
// timer. Each peer connection has a fresh ECDSA P-256 certificate; the peer's certificate is
// accepted only when its fingerprint is one the remote description announced.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "rtc/description.h"

namespace kilu::rtc {

enum class SrtpProfile { aes128_cm_sha1_80, aead_aes_128_gcm, aead_aes_256_gcm };

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  Bytes local;   // master key followed by master salt, for what we send
  Bytes remote;  // the same for what we receive
};

class DtlsCertificate {
 public:
  static Result<std::shared_ptr<DtlsCertificate>> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  const Fingerprint& fingerprint() const { return fingerprint_; }
  Bytes der() const;  // the certificate in DER
  void* x509() const { return x509_; }
  void* key() const { return key_; }

 private:
  DtlsCertificate() = default;
  void* x509_ = nullptr;  // X509*
  void* key_ = nullptr;   // EVP_PKEY*
  Fingerprint fingerprint_;
};

class DtlsTransport {
 public:
  struct Callbacks {
    std::function<void(ByteView)> send;              // one datagram
    std::function<void(SrtpKeys)> connected;         // handshake done, peer verified
    std::function<void(const std::string&)> failed;  // handshake or verification failed
    std::function<void()> closed;                    // the peer sent close_notify
  };

  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<DtlsCertificate> certificate,
                                                       bool client,
                                                       std::vector<Fingerprint> remote_fingerprints,
                                                       Callbacks callbacks);
  ~DtlsTransport();

  void start();  // the client sends its first flight
  // Whether the datagram held a record that passed the session's authentication: after the
  // handshake, data or an alert it decrypted (close_notify included). Handshake records, and
  // whatever the session discards (a forged or replayed record), give false.
  bool receive(ByteView datagram);
  std::optional<std::chrono::steady_clock::duration> timeout() const;  // until the next resend
  void handle_timeout();
  void close();  // sends close_notify once connected
  bool connected() const { return connected_; }
  // The peer's certificate once verified: DER and its SHA-256 fingerprint.
  const std::optional<std::pair<Bytes, Fingerprint>>& remote_certificate() const {
    return remote_certificate_;
  }

  struct Impl;

 private:
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  void advance();
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  bool failed_ = false;
  std::optional<std::pair<Bytes, Fingerprint>> remote_certificate_;
};

}  // namespace kilu::rtc
