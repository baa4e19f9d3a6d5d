/*
 * Tests the RTP and RTCP wire codecs and the ICE candidate line parser. Each round-trip test
 * builds a value, serializes it, parses the bytes back and compares with the original. Each
 * rejection test feeds hand-built malformed bytes or strings and expects the parse result to test
 * false. On failure, a parse result's message() is streamed into the assertion.
 */
#include <gtest/gtest.h>

#include "rtc/candidate.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace kilu::rtc {
namespace {

TEST(RtpTest, RoundTripsHeaderFieldsAndExtensions) {
  RtpPacket p;
  p.marker = true;
  p.payload_type = 108;
  // 65535 is the largest 16-bit sequence number, so any truncation or sign slip would break the
  // equality below.
  p.sequence_number = 65535;
  p.timestamp = 0xDEADBEEF;
  p.ssrc = 0x01020304;
  p.csrcs = {7, 8};
  p.payload = {1, 2, 3, 4, 5};
  // Three extension sets are tried: none, two small elements, and one element with id 20. Id 20
  // does not fit the RFC 8285 one-byte form that the 0xBEDE cases below use, so the round trip
  // also covers the form serialize picks for it.
  for (auto extensions : {std::vector<RtpExtension>{}, std::vector<RtpExtension>{{9, {'0'}}, {4, {0, 1}}},
                          std::vector<RtpExtension>{{20, {1, 2, 3}}}}) {
    p.extensions = extensions;
    const Bytes wire = p.serialize();
    auto back = parse_rtp(wire);
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(*back, p);
    EXPECT_TRUE(looks_like_rtp_or_rtcp(wire));
    // An RTP packet must pass the combined RTP-or-RTCP check but fail the RTCP-only one. That
    // difference is what lets the two be told apart on one socket.
    EXPECT_FALSE(looks_like_rtcp(wire));
  }
  p.extensions.clear();
  // Only the payload is compared after parsing. The test requires padding bytes to be stripped
  // from the payload, not that the padding count survives.
  p.padding = 3;
  auto padded = parse_rtp(p.serialize());
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->payload, p.payload);
}

TEST(RtpTest, MalformedPacketsAreErrors) {
  // Each case starts with 0x80 (version 2, no flags) unless it tests the version. 0x81 sets a CSRC
  // count of 1, 0x90 sets the extension bit and 0xA0 sets the padding bit. In the element case,
  // byte 0x33 announces a 4-byte element but only 3 bytes follow. In the first padding case, a
  // count of 5 exceeds the 3 bytes after the 12-byte header.
  const Bytes cases[] = {
      {},
      {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0},                                      // short header
      {0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},                                   // version 1
      {0x81, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},                                   // missing CSRC
      {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 0},        // extension too long
      {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x33, 0, 0, 0},  // element past end
      {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 5},  // padding longer than body
      {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0},        // padding count 0
  };
  // The case size is streamed so a failing case can be identified.
  for (const auto& c : cases) EXPECT_FALSE(parse_rtp(c)) << c.size();
}

TEST(RtcpTest, RoundTripsEveryPacketKind) {
  ReportBlock block{5, 12, -3, 70000, 45, 0x11223344, 0x00010000};
  // The compound holds one packet of each kind, and equality requires them back in the same order.
  // The Nack list {100, 101, 116, 200} packs as PID 100 with BLP bits 0 and 15, plus a second item
  // for 200. OtherRtcp uses type 205 with format 15, which is not the Nack format 1, so it must
  // come back unparsed.
  std::vector<RtcpPacket> compound = {
      SenderReport{1, 0x0102030405060708ULL, 9000, 10, 1000, {block}},
      ReceiverReport{2, {block, block}},
      SourceDescription{{{1, "cname-one"}, {2, "x"}}},
      Nack{3, 4, {100, 101, 116, 200}},
      PictureLossIndication{3, 4},
      FullIntraRequest{3, {{4, 7}, {5, 9}}},
      ExtendedReport{6, 0xAABBCCDD00112233ULL, {{7, 8, 9}}},
      OtherRtcp{205, 15, {1, 2, 3, 4}},
      Goodbye{{1, 2}, "closing"},
  };
  const Bytes wire = serialize_rtcp(compound);
  EXPECT_TRUE(looks_like_rtcp(wire));
  auto back = parse_rtcp(wire);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, compound);
}

TEST(RtcpTest, NackBitmaskExpandsAndPacks) {
  // PID 10 with BLP bits 0 and 15: 10, 11 and 26.
  const Bytes wire = {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0x80, 0x01};
  auto parsed = parse_rtcp(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<Nack>((*parsed)[0]).lost, (std::vector<std::uint16_t>{10, 11, 26}));
  // Re-serializing must give the exact input bytes. The packer must therefore regroup 10, 11 and
  // 26 into a single PID/BLP item rather than emit three.
  EXPECT_EQ(serialize_rtcp(*parsed), wire);
}

TEST(RtcpTest, MalformedCompoundsAreErrors) {
  // In these headers the length field counts 32-bit words after the first word, so {0, 5} claims
  // 24 bytes when only 8 exist. The last case sets padding on a packet that is followed by another
  // one in the compound.
  const Bytes cases[] = {
      {},
      {0x80, 200, 0},                                              // short header
      {0x40, 201, 0, 1, 0, 0, 0, 1},                               // version 1
      {0x80, 201, 0, 5, 0, 0, 0, 1},                               // length past the end
      {0x81, 201, 0, 1, 0, 0, 0, 1},                               // report block missing
      {0x80, 200, 0, 1, 0, 0, 0, 1},                               // sender info missing
      {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2},                   // NACK without items
      {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4},       // FIR entry cut
      {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 0, 0},                   // SDES item longer than packet
      {0x81, 203, 0, 0},                                           // BYE without its SSRC
      {0x80, 207, 0, 2, 0, 0, 0, 1, 4, 0, 0, 2},                   // RRTR block past end
      {0xA0, 201, 0, 1, 0, 0, 0, 4, 0x80, 201, 0, 1, 0, 0, 0, 1},  // padding not on last
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_rtcp(c)) << c.size();
}

TEST(CandidateTest, ParsesAndRejects) {
  // The line carries an "a=" prefix and trailing generation, ufrag and network-cost attributes.
  // The to_string check below shows that the prefix and those attributes are dropped.
  auto host = parse_candidate(
      "a=candidate:842163049 1 udp 1677729535 192.0.2.2 50000 typ srflx raddr 10.0.0.1 rport 9 "
      "generation 0 ufrag x network-cost 999");
  ASSERT_TRUE(host) << host.message();
  EXPECT_EQ(host->type, CandidateType::server_reflexive);
  EXPECT_EQ(host->port, 50000);
  EXPECT_EQ(host->related_port, 9);
  EXPECT_FALSE(host->is_mdns());
  EXPECT_EQ(host->to_string(),
            "candidate:842163049 1 udp 1677729535 192.0.2.2 50000 typ srflx raddr 10.0.0.1 rport 9");

  // The transport is accepted in upper case, and a ".local" host name is what is_mdns reports true
  // for.
  auto mdns = parse_candidate(
      "candidate:1 1 UDP 2122260223 3f9b1a2c-0d1e-4f5a-9b8c-1234567890ab.local 5000 typ host");
  ASSERT_TRUE(mdns);
  EXPECT_TRUE(mdns->is_mdns());
  // An IPv6 address is accepted as the connection address.
  EXPECT_TRUE(parse_candidate("candidate:1 1 udp 1 fd00::2 5000 typ host"));

  // The rejections cover a wrong prefix, "type" instead of "typ", a non-UDP transport and
  // component 0. They also cover a priority above 32 bits, port 65536, a host name not ending in
  // ".local", an unknown type and a non-numeric rport.
  const char* bad[] = {
      "",
      "candidate:",
      "foo:1 1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 type host",
      "candidate:1 1 sctp 1 1.2.3.4 5 typ host",
      "candidate:1 0 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 99999999999 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 65536 typ host",
      "candidate:1 1 udp 1 example.com 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ weird",
      "candidate:1 1 udp 1 1.2.3.4 5 typ relay raddr 1.2.3.4 rport x",
  };
  for (const char* c : bad) EXPECT_FALSE(parse_candidate(c)) << c;
}

}  // namespace
}  // namespace kilu::rtc
