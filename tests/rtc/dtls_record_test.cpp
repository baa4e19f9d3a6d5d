/*
 * Checks the filter that decides which datagrams from the peer's address may reach the DTLS
 * session while the handshake runs, and the first-byte check that tells DTLS from other traffic.
 * The helpers build datagrams byte by byte: fragment writes a handshake fragment header and a
 * random body, message makes that fragment cover a whole message, record wraps any body in a
 * record header, and join and cut combine or shorten the results. The main test passes each
 * datagram to fits_the_handshake once for each peer role and compares the answer with that role's
 * expected verdict.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>

#include "rtc/dtls_record.h"

namespace kilu::rtc {
namespace {

using Type = DtlsHandshakeType;
using Content = DtlsContentType;

// All calls draw from one generator seeded with 42, so the bytes depend on the order of calls. The
// case table is always built in the same order, so every run sees the same datagrams and a failure
// repeats.
Bytes random_bytes(std::size_t count) {
  static std::mt19937 random(42);
  Bytes b(count);
  for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
  return b;
}

// Concatenates the parts in order. It is used both for several fragments in one record body and
// for several records in one datagram.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) put_bytes(all, p);
  return all;
}

// One handshake fragment: `length` random bytes at `offset` of a message `message_length` long.
Bytes fragment(Type type, std::uint32_t message_length, std::uint32_t offset, std::uint32_t length) {
  // The header is 12 bytes: type (1), message length (3), message sequence (2), offset (3) and
  // fragment length (3). The body is random, so only the header's numbers decide whether the
  // fragment fits its message and its record.
  Bytes f;
  put_u8(f, static_cast<std::uint8_t>(type));
  put_u24(f, message_length);
  put_u16(f, 0);  // message sequence
  put_u24(f, offset);
  put_u24(f, length);
  put_bytes(f, random_bytes(length));
  return f;
}

// Builds a whole message as one fragment at offset 0. With length 0 it is a header alone, as in
// the ServerHelloDone case.
Bytes message(Type type, std::uint32_t length) {
  return fragment(type, length, 0, length);
}

// Writes a 13-byte header: type, version, epoch, a 48-bit sequence split into its top 16 and low
// 32 bits (0xFFFF'FFFF'FFFF gives 0xFFFF, then 0xFFFFFFFF), and the body's size as 16 bits.
Bytes record(Content type, std::uint16_t epoch, ByteView body, std::uint16_t version = kDtls12Version,
             std::uint64_t sequence = 1) {
  Bytes r;
  put_u8(r, static_cast<std::uint8_t>(type));
  put_u16(r, version);
  put_u16(r, epoch);
  put_u16(r, static_cast<std::uint16_t>(sequence >> 32));
  put_u32(r, static_cast<std::uint32_t>(sequence));
  put_u16(r, static_cast<std::uint16_t>(body.size()));
  put_bytes(r, body);
  return r;
}

// Wraps the fragments in a handshake record in the plaintext epoch, with the default version and
// sequence 1.
Bytes plaintext(ByteView fragments) {
  return record(Content::handshake, kDtlsPlaintextEpoch, fragments);
}

// The body is a single byte holding 1. The cases with two bytes, or with the value 2, show that
// any other body is dropped.
Bytes change_cipher_spec(std::uint64_t sequence = 1) {
  return record(Content::change_cipher_spec, kDtlsPlaintextEpoch, Bytes{1}, kDtls12Version, sequence);
}

// The random body in the first keyed epoch stands for ciphertext, which the framing cannot read,
// so only its header and length are checked.
Bytes encrypted(Content type, std::size_t length) {
  return record(type, kDtlsFirstKeyedEpoch, random_bytes(length));
}

// Removes the last `drop` bytes but keeps the length fields written earlier, so the header
// promises more than is present. Cutting one byte from client_hello leaves a record that announces
// 162 body bytes (a 12-byte fragment header plus 150) with only 161 present.
Bytes cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

// The verdicts are compared as strings so that a failed EXPECT_EQ prints "kept" or "dropped"
// rather than true or false.
enum Verdict { dropped, kept };

std::string verdict(bool fits) {
  return fits ? "kept" : "dropped";
}
std::string verdict(Verdict v) {
  return verdict(v == kept);
}

// Datagrams from the peer's address while the handshake runs, and whether each is kept when the
// peer is the client (we are the server) and when it is the server.
TEST(DtlsRecordTest, KeepsOnlyWhatThePeersRoleCouldSendDuringTheHandshake) {
  // This datagram is reused whole, cut short and joined with other records by several cases below.
  const Bytes client_hello = plaintext(message(Type::client_hello, 150));
  // A 13-byte record with an empty body.
  const Bytes empty_record = encrypted(Content::alert, 0);
  // The loop stops before the datagram would pass 65535 bytes: with 13-byte records that gives
  // 5041 records, 65533 bytes in all.
  Bytes many_records;
  while (many_records.size() + empty_record.size() <= 65535) put_bytes(many_records, empty_record);
  // A fragment header that promises 50 bytes where the record holds 40.
  const Bytes fragment_past_record = plaintext(cut(fragment(Type::certificate, 400, 0, 50), 10));
  // Each case holds one expected verdict for each role of the sender. The cases whose two verdicts
  // differ are datagrams that only one role may send.
  const struct {
    const char* what;
    Bytes datagram;
    Verdict from_client, from_server;
  } cases[] = {
      // The flights of a handshake.
      {"a ClientHello", client_hello, kept, dropped},
      {"a HelloVerifyRequest in a DTLS 1.0 record",
       record(Content::handshake, kDtlsPlaintextEpoch, message(Type::hello_verify_request, 23),
              kDtls10Version),
       dropped, kept},
      {"the server's flight in one record",
       plaintext(join({message(Type::server_hello, 70), message(Type::certificate, 300),
                       message(Type::server_key_exchange, 110), message(Type::certificate_request, 20),
                       message(Type::server_hello_done, 0)})),
       dropped, kept},
      {"the server's flight, a record per message",
       join({plaintext(message(Type::server_hello, 70)), plaintext(message(Type::certificate, 300)),
             plaintext(message(Type::server_hello_done, 0))}),
       dropped, kept},
      {"the client's flight",
       join({plaintext(message(Type::certificate, 300)), plaintext(message(Type::client_key_exchange, 66)),
             plaintext(message(Type::certificate_verify, 72)), change_cipher_spec(),
             encrypted(Content::handshake, 48)}),
       kept, dropped},
      {"the server's last flight",
       join({plaintext(message(Type::new_session_ticket, 40)), change_cipher_spec(),
             encrypted(Content::handshake, 48)}),
       dropped, kept},
      {"an encrypted alert", encrypted(Content::alert, 26), kept, kept},
      {"a middle fragment", plaintext(fragment(Type::certificate, 400, 100, 50)), kept, kept},
      {"a last fragment", plaintext(fragment(Type::certificate, 400, 350, 50)), kept, kept},
      {"a fragment of the longest message",
       plaintext(fragment(Type::certificate, kDtlsMaxHandshakeMessage, kDtlsMaxHandshakeMessage - 10, 10)),
       kept, kept},
      {"an encrypted record of the longest length", encrypted(Content::handshake, kDtlsMaxRecordLength), kept,
       kept},
      {"a datagram of empty records", many_records, kept, kept},
      // Well-formed and of a type the peer's role sends: the framing cannot tell them from its own.
      {"a ServerHello of random contents", plaintext(message(Type::server_hello, 70)), dropped, kept},
      {"a change_cipher_spec with the highest sequence number", change_cipher_spec(0xFFFF'FFFF'FFFF), kept,
       kept},
      // Not DTLS, or not whole.
      {"nothing", {}, dropped, dropped},
      {"a STUN binding request", join({{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}, random_bytes(12)}), dropped,
       dropped},
      {"an RTP packet", join({{0x80, 0x60, 0, 1}, random_bytes(40)}), dropped, dropped},
      {"a record header cut short", Bytes(client_hello.begin(), client_hello.begin() + 12), dropped, dropped},
      {"a record body cut short", cut(client_hello, 1), dropped, dropped},
      {"an encrypted record cut short", cut(encrypted(Content::alert, 26), 1), dropped, dropped},
      {"a whole record and a partial one", join({client_hello, {22, 0xFE, 0xFD, 0, 0}}), dropped, dropped},
      {"a TLS 1.2 record",
       record(Content::handshake, kDtlsPlaintextEpoch, message(Type::client_hello, 150), 0x0303), dropped,
       dropped},
      {"a DTLS 1.3 record",
       record(Content::handshake, kDtlsPlaintextEpoch, message(Type::client_hello, 150), 0xFEFC), dropped,
       dropped},
      {"a record past the longest length", encrypted(Content::handshake, kDtlsMaxRecordLength + 1), dropped,
       dropped},
      // Records the handshake has no place for.
      {"a plaintext alert", record(Content::alert, kDtlsPlaintextEpoch, Bytes{2, 40}), dropped, dropped},
      {"plaintext application data", record(Content::application_data, kDtlsPlaintextEpoch, random_bytes(30)),
       dropped, dropped},
      {"encrypted application data", encrypted(Content::application_data, 30), dropped, dropped},
      {"a ClientHello in a record of an unknown type",
       record(DtlsContentType{24}, kDtlsPlaintextEpoch, message(Type::client_hello, 150)), dropped, dropped},
      {"a ClientHello in epoch 2", record(Content::handshake, 2, message(Type::client_hello, 150)), dropped,
       dropped},
      {"a change_cipher_spec in the last epoch", record(Content::change_cipher_spec, 0xFFFF, Bytes{1}),
       dropped, dropped},
      {"an encrypted change_cipher_spec", encrypted(Content::change_cipher_spec, 1), dropped, dropped},
      {"a change_cipher_spec of two bytes",
       record(Content::change_cipher_spec, kDtlsPlaintextEpoch, Bytes{1, 1}), dropped, dropped},
      {"a change_cipher_spec of another value",
       record(Content::change_cipher_spec, kDtlsPlaintextEpoch, Bytes{2}), dropped, dropped},
      {"a HelloRequest", plaintext(message(Type::hello_request, 0)), dropped, dropped},
      {"a plaintext Finished", plaintext(message(Type::finished, 12)), dropped, dropped},
      {"an unknown handshake type", plaintext(message(DtlsHandshakeType{99}, 20)), dropped, dropped},
      {"an empty handshake record", plaintext({}), dropped, dropped},
      {"a fragment header cut short", plaintext(Bytes{1, 0, 0, 0, 0}), dropped, dropped},
      {"a whole fragment and a partial one",
       plaintext(join({message(Type::certificate, 30), Bytes{11, 0, 0}})), dropped, dropped},
      {"a fragment past its record's end", fragment_past_record, dropped, dropped},
      {"a fragment starting past its message's end", plaintext(fragment(Type::certificate, 400, 401, 0)),
       dropped, dropped},
      {"a fragment reaching past its message's end", plaintext(fragment(Type::certificate, 400, 350, 51)),
       dropped, dropped},
      {"a message past the longest length",
       plaintext(fragment(Type::certificate, kDtlsMaxHandshakeMessage + 1, 0, 10)), dropped, dropped},
      {"a ClientHello and a plaintext alert",
       join({client_hello, record(Content::alert, kDtlsPlaintextEpoch, Bytes{2, 40})}), dropped, dropped},
  };
  // Every datagram goes through fits_the_handshake twice, once as if from a client and once as if
  // from a server. Each failure names the case and the role.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(fits_the_handshake(c.datagram, DtlsRole::client)), verdict(c.from_client))
        << c.what << ", from the client";
    EXPECT_EQ(verdict(fits_the_handshake(c.datagram, DtlsRole::server)), verdict(c.from_server))
        << c.what << ", from the server";
  }
}

// The cases sit on both sides of 20 and of 63: 19 and 64 are refused, 20 and 63 are accepted, and
// the empty datagram is refused. The one-byte cases show that the first byte alone decides.
TEST(DtlsRecordTest, TellsDtlsByItsFirstByte) {
  const struct {
    Bytes datagram;
    bool dtls;
  } cases[] = {
      {{}, false},   {{19}, false},         {{20, 0xFE, 0xFD}, true}, {{63}, true},
      {{64}, false}, {{0x80, 0x60}, false}, {{0, 1, 0, 0}, false},
  };
  // On failure this prints the first byte, or -1 for the empty datagram, which has none.
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_dtls(c.datagram), c.dtls) << (c.datagram.empty() ? -1 : int{c.datagram[0]});
}

}  // namespace
}  // namespace kilu::rtc
