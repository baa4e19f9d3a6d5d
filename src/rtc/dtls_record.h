// The DTLS record layer (RFC 6347 4.1, 4.2.2) as the stack reads it before OpenSSL does: which
// datagrams are DTLS at all, and which hold only records that the peer's side could send while the
// handshake runs. Only the framing is read, never a message's contents.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtc/bytes.h"

namespace kilu::rtc {

// A record's content type.
enum class DtlsContentType : std::uint8_t {
  change_cipher_spec = 20,
  alert = 21,
  handshake = 22,
  application_data = 23,
};

// A handshake message's type (RFC 5246 7.4, RFC 6347 4.2.2, RFC 5077 3.3).
enum class DtlsHandshakeType : std::uint8_t {
  hello_request = 0,
  client_hello = 1,
  server_hello = 2,
  hello_verify_request = 3,
  new_session_ticket = 4,
  certificate = 11,
  server_key_exchange = 12,
  certificate_request = 13,
  server_hello_done = 14,
  certificate_verify = 15,
  client_key_exchange = 16,
  finished = 20,
};

enum class DtlsRole { client, server };

// The longest record body, encrypted (RFC 6347 4.1, as TLSCiphertext in RFC 5246 6.2.3).
inline constexpr std::size_t kDtlsMaxRecordLength = 16384 + 2048;
// The longest handshake message accepted: a certificate chain far larger than any a peer sends.
inline constexpr std::size_t kDtlsMaxHandshakeMessage = 65536;
inline constexpr std::uint16_t kDtls10Version = 0xFEFF, kDtls12Version = 0xFEFD;
// Epoch 0 is plaintext; epoch 1 is under the keys the handshake agrees on.
inline constexpr std::uint16_t kDtlsPlaintextEpoch = 0, kDtlsFirstKeyedEpoch = 1;

// True for the first byte of a DTLS record (RFC 7983).
bool looks_like_dtls(ByteView datagram);

// Whether the datagram is not empty and every record in it is one that `sender` could send while
// the handshake runs: a whole record of DTLS 1.0 or 1.2 no longer than kDtlsMaxRecordLength, and
// - in kDtlsPlaintextEpoch a change_cipher_spec, or handshake fragments that fill the record
//   exactly, each with all its bytes, within its message (at most kDtlsMaxHandshakeMessage) and of
//   a type that `sender`'s role sends;
// - in kDtlsFirstKeyedEpoch a handshake or an alert record, whatever it holds (it is encrypted).
// Anything else fails it: a record cut short or followed by a partial one, another version or
// epoch, a plaintext alert, application data, a hello of the other role. A well-formed message of
// a type `sender`'s role sends passes whatever its contents, and a change_cipher_spec whatever its
// sequence number. Linear in the datagram's length; reads nothing outside it.
bool fits_the_handshake(ByteView datagram, DtlsRole sender);

}  // namespace kilu::rtc
