#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <thread>

#include "rtc/dtls_openssl.h"
#include "rtc/liveness.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/srtp_session.h"

namespace kilu::rtc {
namespace {

using namespace std::chrono_literals;

// Two DTLS endpoints wired back to back through datagram queues.
struct Pair {
  std::shared_ptr<DtlsCertificate> client_cert = DtlsCertificate::generate().value();
  std::shared_ptr<DtlsCertificate> server_cert = DtlsCertificate::generate().value();
  std::deque<Bytes> to_server, to_client;
  std::optional<SrtpKeys> client_keys, server_keys;
  std::string client_error, server_error;
  std::unique_ptr<DtlsTransport> client, server;

  explicit Pair(std::optional<Fingerprint> server_seen_by_client = std::nullopt) {
    client =
        DtlsTransport::create(client_cert, true, {server_seen_by_client.value_or(server_cert->fingerprint())},
                              {[this](ByteView d) { to_server.emplace_back(d.begin(), d.end()); },
                               [this](SrtpKeys k) { client_keys = std::move(k); },
                               [this](const std::string& e) { client_error = e; },
                               {}})
            .value();
    server = DtlsTransport::create(server_cert, false, {client_cert->fingerprint()},
                                   {[this](ByteView d) { to_client.emplace_back(d.begin(), d.end()); },
                                    [this](SrtpKeys k) { server_keys = std::move(k); },
                                    [this](const std::string& e) { server_error = e; },
                                    {}})
                 .value();
  }
  void run(std::size_t drop_first_to_server = 0) {
    client->start();
    for (int round = 0; round < 50 && (!to_server.empty() || !to_client.empty()); ++round) {
      while (!to_server.empty()) {
        Bytes d = std::move(to_server.front());
        to_server.pop_front();
        if (drop_first_to_server) {
          --drop_first_to_server;
          continue;
        }
        server->receive(d);
      }
      while (!to_client.empty()) {
        Bytes d = std::move(to_client.front());
        to_client.pop_front();
        client->receive(d);
      }
      if (to_server.empty() && to_client.empty() && !client->connected() && client_error.empty()) {
        // A lost flight: the retransmission timer (about a second) brings it back.
        if (auto wait = client->timeout()) {
          std::this_thread::sleep_for(*wait + std::chrono::milliseconds(10));
          client->handle_timeout();
        }
      }
    }
  }
};

TEST(DtlsSrtpTest, HandshakeKeysSrtpBothWays) {
  Pair pair;
  pair.run();
  ASSERT_TRUE(pair.client_keys) << pair.client_error << pair.server_error;
  ASSERT_TRUE(pair.server_keys) << pair.server_error;
  EXPECT_EQ(pair.client_keys->profile, pair.server_keys->profile);
  EXPECT_EQ(pair.client_keys->local, pair.server_keys->remote);
  EXPECT_EQ(pair.client_keys->remote, pair.server_keys->local);
  EXPECT_NE(pair.client_keys->local, pair.client_keys->remote);
  EXPECT_EQ(pair.client_cert->fingerprint().digest.size(), 32u);

  auto send = SrtpSession::create(pair.client_keys->profile, pair.client_keys->local,
                                  SrtpSession::Direction::outbound)
                  .value();
  auto receive = SrtpSession::create(pair.server_keys->profile, pair.server_keys->remote,
                                     SrtpSession::Direction::inbound)
                     .value();
  RtpPacket p;
  p.payload_type = 111;
  p.sequence_number = 7;
  p.ssrc = 1234;
  p.payload = Bytes(300, 9);
  const Bytes plain = p.serialize();
  auto wire = send->protect_rtp(plain);
  ASSERT_TRUE(wire) << wire.message();
  EXPECT_GT(wire->size(), plain.size());
  auto back = receive->unprotect_rtp(*wire);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, plain);

  // A retransmission with the same sequence number may be protected again.
  EXPECT_TRUE(send->protect_rtp(plain));
  // A replayed or tampered packet is refused.
  EXPECT_FALSE(receive->unprotect_rtp(*wire));
  Bytes tampered = *send->protect_rtp([&] {
    RtpPacket q = p;
    q.sequence_number = 8;
    return q.serialize();
  }());
  tampered[20] ^= 1;
  EXPECT_FALSE(receive->unprotect_rtp(tampered));

  const Bytes rtcp = serialize_rtcp({PictureLossIndication{1, 1234}});
  auto protected_rtcp = send->protect_rtcp(rtcp);
  ASSERT_TRUE(protected_rtcp);
  auto rtcp_back = receive->unprotect_rtcp(*protected_rtcp);
  ASSERT_TRUE(rtcp_back) << rtcp_back.message();
  EXPECT_EQ(*rtcp_back, rtcp);
  EXPECT_FALSE(receive->unprotect_rtcp(Bytes{0x80, 0xC8, 0, 1}));
}

// Protecting in place gives the bytes the copying protect gives, for every profile, packet after
// packet in one reused buffer (a small packet after a big one, extensions, padding), and the
// receiver reads them back.
TEST(DtlsSrtpTest, InPlaceProtectMatchesTheCopyingOne) {
  struct Case {
    SrtpProfile profile;
    std::size_t key_size;
  };
  const Case cases[] = {{SrtpProfile::aes128_cm_sha1_80, 30},
                        {SrtpProfile::aead_aes_128_gcm, 28},
                        {SrtpProfile::aead_aes_256_gcm, 44}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    Bytes key(c.key_size);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto copying = SrtpSession::create(c.profile, key, SrtpSession::Direction::outbound).value();
    auto in_place = SrtpSession::create(c.profile, key, SrtpSession::Direction::outbound).value();
    auto receive = SrtpSession::create(c.profile, key, SrtpSession::Direction::inbound).value();
    Bytes buffer;
    for (std::uint16_t seq = 65530; seq != 6; ++seq) {  // across the rollover
      RtpPacket p;
      p.payload_type = 102;
      p.sequence_number = seq;
      p.timestamp = seq * 3000u;
      p.ssrc = 77;
      p.payload = Bytes(seq % 2 ? 1150 : 40, static_cast<std::uint8_t>(seq));
      if (seq % 3 == 0) p.set_extension(4, Bytes{'0'});
      if (seq == 2) p.padding = 3;
      const Bytes plain = p.serialize();
      auto expected = copying->protect_rtp(plain);
      ASSERT_TRUE(expected) << expected.message();
      p.serialize_into(buffer);
      ASSERT_EQ(buffer, plain);
      ASSERT_TRUE(in_place->protect_rtp_in_place(buffer));
      EXPECT_EQ(buffer, *expected);
      auto back = receive->unprotect_rtp(buffer);
      ASSERT_TRUE(back) << back.message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(DtlsSrtpTest, LostFlightIsRetransmitted) {
  Pair pair;
  pair.run(1);  // the ClientHello is lost
  EXPECT_TRUE(pair.client_keys && pair.server_keys) << pair.client_error << pair.server_error;
}

TEST(DtlsSrtpTest, WrongFingerprintFailsAndGarbageIsHarmless) {
  Fingerprint wrong{"sha-256", Bytes(32, 0x55)};
  Pair pair(wrong);
  pair.run();
  EXPECT_FALSE(pair.client_keys);
  EXPECT_FALSE(pair.client_error.empty());

  Pair noisy;
  const Bytes garbage[] = {{22}, {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, Bytes(1500, 23), {}};
  for (const auto& g : garbage) noisy.server->receive(g);
  EXPECT_FALSE(noisy.server->connected());
  EXPECT_FALSE(
      SrtpSession::create(SrtpProfile::aes128_cm_sha1_80, Bytes(10, 1), SrtpSession::Direction::inbound));
}

// The path to the server is cut before the handshake and comes back 20 s after the client's first
// hello: the client goes on sending hellos, and one sent after the cut reaches the server and the
// handshake ends within the handshake limit. (Real time: OpenSSL's resend timer reads the clock.)
TEST(DtlsSrtpTest, HellosGoOnUntilALatePathComesBack) {
  Pair pair;
  const auto start = std::chrono::steady_clock::now();
  const auto path_back = start + 20s;
  pair.client->start();
  while (!pair.client_keys && pair.client_error.empty() && pair.server_error.empty() &&
         std::chrono::steady_clock::now() < start + Liveness::kHandshakeLimit) {
    while (!pair.to_server.empty()) {
      if (std::chrono::steady_clock::now() >= path_back) pair.server->receive(pair.to_server.front());
      pair.to_server.pop_front();
    }
    while (!pair.to_client.empty()) {
      pair.client->receive(pair.to_client.front());
      pair.to_client.pop_front();
    }
    if (pair.client_keys || !pair.to_server.empty()) continue;
    const auto wait = pair.client->timeout();
    ASSERT_TRUE(wait) << "the client stopped resending its hello";
    std::this_thread::sleep_for(*wait + 5ms);
    pair.client->handle_timeout();
  }
  EXPECT_TRUE(pair.client_keys && pair.server_keys) << pair.client_error << pair.server_error;
  EXPECT_LT(std::chrono::steady_clock::now() - path_back, 5s);
}

// Datagrams from the peer's address that the session cannot accept are dropped while the handshake
// runs, in either role: a handshake record of random content, the client's own hello sent back
// (or replayed to the server), records of an epoch not in use, and truncated ones. Between every
// flight each side gets all of them; neither fails, and both get their keys when the real flights
// come.
TEST(DtlsSrtpTest, JunkDuringTheHandshakeIsDropped) {
  Pair pair;
  std::mt19937 random(7);
  const auto record = [&](std::uint8_t type, std::uint16_t epoch, std::size_t length) {
    Bytes r = {
        type, 0xFE, 0xFD, static_cast<std::uint8_t>(epoch >> 8),  static_cast<std::uint8_t>(epoch), 0, 0, 0,
        0,    0,    1,    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    for (std::size_t i = 0; i < length; ++i) r.push_back(static_cast<std::uint8_t>(random()));
    return r;
  };
  pair.client->start();
  ASSERT_EQ(pair.to_server.size(), 1u);
  const Bytes hello = pair.to_server.front();
  const auto junk = [&] {
    std::vector<Bytes> all;
    for (int i = 0; i < 8; ++i) all.push_back(record(22, 0, 40 + random() % 200));  // random handshake
    all.push_back(hello);                                                           // the client's hello
    all.push_back(record(22, 2, 60));                                               // an epoch not in use
    all.push_back(record(22, 0xFFFF, 60));
    all.push_back(Bytes(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(hello.size() / 2)));
    all.push_back(record(22, 0, 5));       // a handshake fragment's header cut short
    Bytes fragment_out_of_bounds = hello;  // the hello's fragment reaching past its message
    fragment_out_of_bounds[13 + 8] = 1;    // its offset, past the record header
    all.push_back(fragment_out_of_bounds);
    return all;
  };
  for (int round = 0; round < 20 && !(pair.client_keys && pair.server_keys); ++round) {
    for (const auto& j : junk()) {
      pair.client->receive(j);
      pair.server->receive(j);
    }
    ASSERT_EQ(pair.client_error, "") << "round " << round;
    ASSERT_EQ(pair.server_error, "") << "round " << round;
    // One flight each way.
    while (!pair.to_server.empty()) {
      pair.server->receive(pair.to_server.front());
      pair.to_server.pop_front();
    }
    for (const auto& j : junk()) {
      pair.client->receive(j);
      pair.server->receive(j);
    }
    ASSERT_EQ(pair.client_error, "") << "round " << round;
    ASSERT_EQ(pair.server_error, "") << "round " << round;
    while (!pair.to_client.empty()) {
      pair.client->receive(pair.to_client.front());
      pair.to_client.pop_front();
    }
  }
  ASSERT_TRUE(pair.client_keys && pair.server_keys) << pair.client_error << pair.server_error;
  EXPECT_EQ(pair.client_keys->local, pair.server_keys->remote);
}

}  // namespace
}  // namespace kilu::rtc
