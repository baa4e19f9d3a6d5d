/*
 * Checks the RTP packetiser for H.264, AV1 and Opus by round trip. Each test packetises a frame,
 * checks every packet's size, marker, timestamp and SSRC, and rebuilds the input with
 * depacketisers written here from the payload formats rather than taken from the packetiser.
 * Helpers build the inputs: annex_b joins NAL units with four-byte start codes, and nal and obu
 * fill units with patterned bytes. packetizer fixes a 1200-byte limit, payload type 108, SSRC
 * 0xCAFE, first sequence number 65534 and first timestamp 1000, which the checks below rely on.
 * Malformed units must be refused.
 */
#include "rtc/rtp_packetizer.h"

#include <gtest/gtest.h>

namespace kilu::rtc {
namespace {

// Depacketisers written from the payload formats, independent of the packetisers.

// H.264: the NAL units of a frame, in order.
std::vector<Bytes> depacketize_h264(const std::vector<RtpPacket>& packets) {
  std::vector<Bytes> nals;
  Bytes fu;
  for (const auto& p : packets) {
    const auto& d = p.payload;
    // The low five bits of the first payload byte pick the form: 1 to 23 is one whole NAL unit, 24
    // is STAP-A, 28 is FU-A; the packetiser should produce no other type.
    const int type = d.at(0) & 0x1F;
    if (type >= 1 && type <= 23) {
      nals.push_back(d);
    } else if (type == 24) {
      std::size_t i = 1;
      while (i < d.size()) {
        // STAP-A sizes are 16-bit big-endian and precede each aggregated unit.
        const std::size_t len = d.at(i) << 8 | d.at(i + 1);
        nals.emplace_back(d.begin() + i + 2, d.begin() + i + 2 + len);
        i += 2 + len;
      }
      // The sizes must use up the payload exactly, or the aggregate was built wrong.
      EXPECT_EQ(i, d.size());
    } else if (type == 28) {
      const bool start = d.at(1) & 0x80, end = d.at(1) & 0x40;
      // A fragment that starts a unit rebuilds its header from the indicator's F and NRI bits and
      // the type in the FU header; later fragments only append.
      if (start) fu = {static_cast<std::uint8_t>((d[0] & 0xE0) | (d[1] & 0x1F))};
      fu.insert(fu.end(), d.begin() + 2, d.end());
      if (end) nals.push_back(std::move(fu));
    } else {
      ADD_FAILURE() << "unexpected NAL type " << type;
    }
  }
  return nals;
}

Bytes annex_b(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes n(size);
  n[0] = header;
  // The filler steps by 7, so a zero byte (first at i = 73) is always followed by a non-zero one
  // and no start code appears inside a unit.
  for (std::size_t i = 1; i < size; ++i) n[i] = static_cast<std::uint8_t>(i * 7 + 1);  // no start codes
  return n;
}

RtpPacketizer packetizer(std::string_view mime, std::uint32_t clock) {
  return RtpPacketizer({1200, 108, 0xCAFE, clock, 65534, 1000}, make_payloader(mime));
}

TEST(PacketizerTest, H264RoundTripsThroughEveryPacketKind) {
  struct Case {
    const char* name;
    std::vector<Bytes> nals;
    std::vector<int> packet_types;  // NAL type of each packet's first byte
  } cases[] = {
      {"single", {nal(0x65, 500)}, {5}},
      {"aggregated", {nal(0x67, 20), nal(0x68, 5), nal(0x65, 800)}, {24}},
      {"aggregate then single", {nal(0x67, 20), nal(0x68, 5), nal(0x65, 1130)}, {24, 5}},
      {"fragmented", {nal(0x67, 20), nal(0x68, 5), nal(0x65, 5000)}, {24, 28, 28, 28, 28, 28}},
      {"exactly fits", {nal(0x41, 1200 - kRtpHeaderSize - kExtensionRoom)}, {1}},
      {"one byte too big", {nal(0x41, 1200 - kRtpHeaderSize - kExtensionRoom + 1)}, {28, 28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pk = packetizer("video/H264", 90000);
    auto packets = pk.packetize(annex_b(c.nals), 0);
    ASSERT_TRUE(packets) << packets.message();
    std::vector<int> types;
    for (const auto& p : *packets) {
      types.push_back(p.payload[0] & 0x1F);
      // Each packet must leave kExtensionRoom free under 1200 bytes for header extensions added
      // later.
      EXPECT_LE(p.serialize().size() + kExtensionRoom, 1200u);
      // Only the last packet of a frame carries the marker.
      EXPECT_EQ(p.marker, &p == &packets->back());
      EXPECT_EQ(p.timestamp, 1000u);
      EXPECT_EQ(p.ssrc, 0xCAFEu);
    }
    EXPECT_EQ(types, c.packet_types);
    EXPECT_EQ(depacketize_h264(*packets), c.nals);
  }
  // Three-byte start codes and trailing zeros are handled; a forbidden bit is refused.
  Bytes three = {0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0};
  auto pk = packetizer("video/H264", 90000);
  auto p = pk.packetize(three, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(depacketize_h264(*p), (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}}));
  EXPECT_FALSE(pk.packetize(Bytes{0, 0, 1, 0x85, 1}, 0));
}

// AV1: the OBUs of a temporal unit, rebuilt with size fields.
Bytes depacketize_av1(const std::vector<RtpPacket>& packets, bool& new_sequence) {
  Bytes out;
  Bytes partial;
  // The N bit of the first packet says a new coded video sequence starts; it is set when a
  // sequence header (type 1) is sent.
  new_sequence = packets.at(0).payload.at(0) & 0x08;
  for (const auto& p : packets) {
    ByteReader r(p.payload);
    std::uint8_t agg = 0;
    EXPECT_TRUE(r.u8(agg));
    EXPECT_EQ(agg & 0x30, 0) << "W = 0";
    const bool z = agg & 0x80, y = agg & 0x40;
    bool first = true;
    while (!r.empty()) {
      std::uint64_t len = 0;
      ByteView element;
      EXPECT_TRUE(read_leb128(r, len));
      EXPECT_TRUE(r.bytes(len, element));
      // Only the first element of a packet whose Z bit is set continues the previous packet's
      // unfinished OBU; every other element starts a new one.
      if (!(first && z)) partial.clear();
      partial.insert(partial.end(), element.begin(), element.end());
      first = false;
      // With Y set, the last element is unfinished and is kept for the next packet.
      if (r.empty() && y) break;  // continues in the next packet
      // A whole OBU: put the size field back.
      const bool ext = partial[0] & 0x04;
      out.push_back(partial[0] | 0x02);
      if (ext) out.push_back(partial[1]);
      // The size counts the payload alone: the header byte and the extension byte, if present, are
      // left out.
      put_leb128(out, partial.size() - 1 - ext);
      out.insert(out.end(), partial.begin() + 1 + ext, partial.end());
      partial.clear();
    }
  }
  return out;
}

Bytes obu(int type, std::size_t size, bool extension = false) {
  // Header: type in bits 3 to 6, the size-field flag 0x02, and 0x04 when an extension byte
  // follows.
  Bytes out{static_cast<std::uint8_t>(type << 3 | 0x02 | (extension ? 0x04 : 0))};
  if (extension) out.push_back(0x20);
  put_leb128(out, size);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PacketizerTest, Av1RoundTripsAndDropsTemporalDelimiters) {
  struct Case {
    const char* name;
    Bytes unit;
    Bytes expected;  // the unit without temporal delimiters
    std::size_t packets;
    bool new_sequence;
  } cases[] = {
      {"key frame", concat({obu(2, 0), obu(1, 12), obu(6, 900)}), concat({obu(1, 12), obu(6, 900)}), 1, true},
      {"delta frame, fragmented", concat({obu(2, 0), obu(6, 3000)}), obu(6, 3000), 3, false},
      {"many OBUs across packets", concat({obu(1, 10), obu(3, 700), obu(4, 700, true), obu(4, 700, true)}),
       concat({obu(1, 10), obu(3, 700), obu(4, 700, true), obu(4, 700, true)}), 2, true},
      {"large length field", obu(6, 20000), obu(6, 20000), 18, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pk = packetizer("video/AV1", 90000);
    auto packets = pk.packetize(c.unit, 3000);
    ASSERT_TRUE(packets) << packets.message();
    EXPECT_EQ(packets->size(), c.packets);
    for (const auto& p : *packets) EXPECT_LE(p.serialize().size() + kExtensionRoom, 1200u);
    EXPECT_TRUE(packets->back().marker);
    bool new_sequence = false;
    EXPECT_EQ(depacketize_av1(*packets, new_sequence), c.expected);
    EXPECT_EQ(new_sequence, c.new_sequence);
    // The second argument of packetize advances the timestamp after stamping: 1000 + 3000.
    EXPECT_EQ(pk.timestamp(), 4000u);
  }
  auto pk = packetizer("video/AV1", 90000);
  // 0x32 is type 6 with a size field; the size of 10 runs past the two bytes that follow.
  EXPECT_FALSE(pk.packetize(Bytes{0x32, 10, 1, 2}, 0)) << "size past the end";
  EXPECT_FALSE(pk.packetize(Bytes{0xB2, 0}, 0)) << "forbidden bit";
}

TEST(PacketizerTest, OpusAndTheTimeline) {
  auto pk = packetizer("audio/opus", 48000);
  auto first = pk.packetize(Bytes(100, 7), 960);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_FALSE((*first)[0].marker);
  EXPECT_EQ((*first)[0].timestamp, 1000u);
  // Sequence numbers start at 65534 so the third packet shows the wrap to 0.
  EXPECT_EQ((*first)[0].sequence_number, 65534);
  pk.skip(960);  // a skipped packet keeps the timeline
  auto second = pk.packetize(Bytes(100, 7), 960);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].timestamp, 1000u + 1920u);
  EXPECT_EQ((*second)[0].sequence_number, 65535);
  auto third = pk.packetize(Bytes(100, 7), 960);
  EXPECT_EQ((*third)[0].sequence_number, 0) << "wraps";
  pk.skip(0xFFFFFFFFu);
  // After three packetize calls and one skip of 960 each, the timestamp is 4840; a skip of
  // 0xFFFFFFFF wraps modulo 2^32 to 4839.
  EXPECT_EQ(pk.timestamp(), 1000u + 3 * 960u + 960u - 1u);
  // Opus is never fragmented, so a unit larger than one packet is refused.
  EXPECT_FALSE(pk.packetize(Bytes(2000, 1), 960)) << "larger than a packet";
  EXPECT_EQ(make_payloader("video/VP8"), nullptr);
}

}  // namespace
}  // namespace kilu::rtc
