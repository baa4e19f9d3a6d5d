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
  // Protects the RTP packet that `packet` holds where it lies: the same bytes as protect_rtp, without
  // a copy; the buffer grows by the trailer and keeps its capacity for the next packet. On failure
  // the bytes are not to be used.
  Status protect_rtp_in_place(Bytes& packet);
  Result<Bytes> protect_rtcp(ByteView packet);
  Result<Bytes> unprotect_rtp(ByteView packet);
  Result<Bytes> unprotect_rtcp(ByteView packet);

 private:
  SrtpSession() = default;
  void* session_ = nullptr;  // srtp_t
};

}  // namespace kilu::rtc
