/*
 * Reads only DTLS record and handshake framing, through a ByteReader that consumes each field and
 * fails on a short read. looks_like_dtls checks the first byte's range. fits_the_handshake walks
 * every record of a datagram, and record_fits decides each record by epoch and content type. For
 * plaintext handshake records, fragments_fit walks each fragment and checks its type against the
 * sending role's plaintext list. A datagram passes only if every record and every fragment does.
 */
#include "rtc/dtls_record.h"

#include <algorithm>
#include <array>

namespace kilu::rtc {

namespace {

// Record header: type 1, version 2, epoch 2, this sequence number 6 and length 2, 13 bytes in all.
constexpr std::size_t kSequenceNumberSize = 6;
// Fragment header: type 1, length 3, this message_seq 2 (skipped), offset 3 and fragment length 3,
// 12 bytes in all.
constexpr std::size_t kMessageSequenceSize = 2;
// A change_cipher_spec record holds one byte, change_cipher_spec(1).
constexpr std::uint8_t kChangeCipherSpecMessage = 1;
// The first bytes RFC 7983 gives DTLS on a multiplexed port.
constexpr std::uint8_t kFirstDtlsByte = 20, kLastDtlsByte = 63;

// The handshake messages each role sends in plaintext (Finished goes under the keys).
constexpr std::array kSentByServer = {
    DtlsHandshakeType::server_hello,        DtlsHandshakeType::hello_verify_request,
    DtlsHandshakeType::new_session_ticket,  DtlsHandshakeType::certificate,
    DtlsHandshakeType::server_key_exchange, DtlsHandshakeType::certificate_request,
    DtlsHandshakeType::server_hello_done,
};
// certificate is in both lists, since either role may send one in plaintext.
constexpr std::array kSentByClient = {
    DtlsHandshakeType::client_hello,
    DtlsHandshakeType::certificate,
    DtlsHandshakeType::certificate_verify,
    DtlsHandshakeType::client_key_exchange,
};

bool sends_in_plaintext(DtlsRole role, std::uint8_t type) {
  const auto sent = [&](const auto& types) {
    // A byte that matches no listed type simply fails the search.
    return std::find(types.begin(), types.end(), static_cast<DtlsHandshakeType>(type)) != types.end();
  };
  return role == DtlsRole::server ? sent(kSentByServer) : sent(kSentByClient);
}

// Whether a plaintext handshake record's body is one or more whole fragments, each within its
// message and of a type `sender` sends.
bool fragments_fit(ByteView body, DtlsRole sender) {
  // An empty plaintext handshake record fails, so each one carries at least one fragment.
  if (body.empty()) return false;
  ByteReader fragments(body);
  while (!fragments.empty()) {
    std::uint8_t type = 0;
    std::uint32_t message_length = 0, offset = 0, fragment_length = 0;
    if (!fragments.u8(type) || !fragments.u24(message_length) || !fragments.skip(kMessageSequenceSize) ||
        !fragments.u24(offset) || !fragments.u24(fragment_length))
      return false;
    // The subtraction cannot wrap, because the offset was checked first. Example: message 100 and
    // offset 60 allow at most 40 bytes, so 41 fails. A fragment running past the record body fails
    // at skip.
    if (!sends_in_plaintext(sender, type) || message_length > kDtlsMaxHandshakeMessage ||
        offset > message_length || fragment_length > message_length - offset ||
        !fragments.skip(fragment_length))
      return false;
  }
  return true;
}

bool record_fits(DtlsContentType type, std::uint16_t epoch, ByteView body, DtlsRole sender) {
  // Epoch 1 bodies are encrypted, so only the content type is checked. Finished and encrypted
  // alerts pass this way.
  if (epoch == kDtlsFirstKeyedEpoch)
    return type == DtlsContentType::handshake || type == DtlsContentType::alert;
  if (epoch != kDtlsPlaintextEpoch) return false;
  // change_cipher_spec must be exactly the single byte 1.
  if (type == DtlsContentType::change_cipher_spec)
    return body.size() == 1 && body[0] == kChangeCipherSpecMessage;
  return type == DtlsContentType::handshake && fragments_fit(body, sender);
}

}  // namespace

bool looks_like_dtls(ByteView datagram) {
  // Example: 22, a handshake record, passes; 0 (STUN) or 128 (RTP) fails.
  return !datagram.empty() && datagram[0] >= kFirstDtlsByte && datagram[0] <= kLastDtlsByte;
}

bool fits_the_handshake(ByteView datagram, DtlsRole sender) {
  if (datagram.empty()) return false;
  ByteReader records(datagram);
  while (!records.empty()) {
    std::uint8_t type = 0;
    std::uint16_t version = 0, epoch = 0, length = 0;
    ByteView body;
    if (!records.u8(type) || !records.u16(version) || !records.u16(epoch) ||
        !records.skip(kSequenceNumberSize) || !records.u16(length) || !records.bytes(length, body))
      return false;
    // Only 0xFEFF or 0xFEFD pass, and the length must not exceed 16384+2048=18432.
    if ((version != kDtls10Version && version != kDtls12Version) || length > kDtlsMaxRecordLength ||
        !record_fits(static_cast<DtlsContentType>(type), epoch, body, sender))
      return false;
  }
  return true;
}

}  // namespace kilu::rtc
