/*
 * Wraps one DtlsTransport for a connection's media keys. begin() builds the transport with
 * callbacks that pass datagrams, failure and closure to the owner, and that route exported keys
 * into keys(), which builds the outbound and inbound SRTP sessions. path_up() then marks the
 * handshake as connecting and, on the client only, starts it once. receive, timeout and
 * handle_timeout reach the transport only while running() holds, that is, after a successful
 * begin() and before abandon().
 */
#include "rtc/dtls_keying.h"

namespace kilu::rtc {

const char* to_string(DtlsState state) {
  switch (state) {
    case DtlsState::new_:
      return "new";
    case DtlsState::connecting:
      return "connecting";
    case DtlsState::connected:
      return "connected";
    case DtlsState::closed:
      return "closed";
    case DtlsState::failed:
      return "failed";
  }
  return "new";
}

Status DtlsKeying::begin(std::shared_ptr<DtlsCertificate> certificate, bool client,
                         std::vector<Fingerprint> remote_fingerprints, Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  client_ = client;
  // The lambdas capture this. The transport is a member declared after callbacks_, so it is
  // destroyed before them.
  auto created = DtlsTransport::create(
      std::move(certificate), client, std::move(remote_fingerprints),
      {[this](ByteView d) {
         if (callbacks_.send) callbacks_.send(d);
       },
       [this](SrtpKeys k) { keys(std::move(k)); }, [this](const std::string&) { fail(); },
       [this] {
         if (callbacks_.closed) callbacks_.closed();
       }});
  // On failure transport_ stays empty, so running() is false and role() says unknown.
  if (!created) return created.error();
  transport_ = std::move(*created);
  return {};
}

void DtlsKeying::path_up() {
  if (!running()) return;
  if (state_ == DtlsState::new_) state_ = DtlsState::connecting;
  // started_ lets the client's first flight go out once, however often the path comes back. The
  // server only waits for the client's hello.
  if (client_ && !started_) {
    started_ = true;
    transport_->start();
  }
}

void DtlsKeying::abandon() {
  if (!transport_ || abandoned_) return;
  // The transport is kept, so role() and remote_certificate() still answer. No failed callback is
  // made.
  abandoned_ = true;
  state_ = DtlsState::failed;
}

bool DtlsKeying::receive(ByteView datagram) {
  return running() && transport_->receive(datagram);
}

std::optional<std::chrono::steady_clock::duration> DtlsKeying::timeout() const {
  if (!running()) return std::nullopt;
  return transport_->timeout();
}

void DtlsKeying::handle_timeout() {
  if (running()) transport_->handle_timeout();
}

void DtlsKeying::keys(SrtpKeys k) {
  auto out = SrtpSession::create(k.profile, k.local, SrtpSession::Direction::outbound);
  auto in = SrtpSession::create(k.profile, k.remote, SrtpSession::Direction::inbound);
  if (!out || !in) {
    fail();
    return;
  }
  srtp_out_ = std::move(*out);
  srtp_in_ = std::move(*in);
  srtp_cipher_ = k.profile == SrtpProfile::aes128_cm_sha1_80  ? "AES_CM_128_HMAC_SHA1_80"
                 : k.profile == SrtpProfile::aead_aes_128_gcm ? "AEAD_AES_128_GCM"
                                                              : "AEAD_AES_256_GCM";
  state_ = DtlsState::connected;
  // Stored after both sessions, so a thread that reads it as true finds them in place.
  media_ready_ = true;
  if (callbacks_.keyed) callbacks_.keyed();
}

void DtlsKeying::fail() {
  state_ = DtlsState::failed;
  if (callbacks_.failed) callbacks_.failed();
}

void DtlsKeying::remote_closed() {
  state_ = DtlsState::closed;
  // Only the outbound session goes: srtp_out() turns null while srtp_in() still returns the
  // inbound one.
  srtp_out_.reset();
  media_ready_ = false;
}

void DtlsKeying::close() {
  if (transport_) transport_->close();
}

void DtlsKeying::release() {
  transport_.reset();
  srtp_out_.reset();
  srtp_in_.reset();
}

const char* DtlsKeying::role() const {
  return !transport_ ? "unknown" : client_ ? "client" : "server";
}

const std::pair<Bytes, Fingerprint>* DtlsKeying::remote_certificate() const {
  if (!transport_ || !transport_->remote_certificate()) return nullptr;
  return &*transport_->remote_certificate();
}

}  // namespace kilu::rtc
