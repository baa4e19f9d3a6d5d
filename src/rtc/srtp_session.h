// SRTP and SRTCP (RFC 3711, RFC 7714) through libsrtp2: one session per direction, keyed from
// the DTLS handshake. The sending session allows a packet to be protected again with the same
// sequence number, which NACK retransmission needs.
#pragma once

#include <memory>

#include "base/result.h"
#include "rtc/dtls_openssl.h"

namespace kilu::rtc {

class SrtpSession {
 public:
  enum class Direction { outbound, inbound };

  static Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, ByteView key_and_salt,
                                                     Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  Result<Bytes> protect_rtp(ByteView packet);
  Result<Bytes> protect_rtcp(ByteView packet);
  Result<Bytes> unprotect_rtp(ByteView packet);
  Result<Bytes> unprotect_rtcp(ByteView packet);

 private:
  SrtpSession() = default;
  void* session_ = nullptr;  // srtp_t
};

}  // namespace kilu::rtc
