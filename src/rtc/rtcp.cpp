/*
 * Parses a compound RTCP datagram into typed packets and writes typed packets back into one
 * datagram. parse_rtcp walks the common 4-byte headers, strips padding from the last packet, and
 * passes each body to parse_one. parse_one decodes sender and receiver reports, SDES, BYE, generic
 * NACK, PLI, FIR and the XR reference-time and DLRR blocks; anything else is kept raw as
 * OtherRtcp. serialize_rtcp runs write_one per packet. write_one uses begin to emit a header with
 * a zero length, then finish pads the packet to 32 bits and patches in the real length.
 */
#include "rtc/rtcp.h"
#include "rtc/sentences.h"

#include <algorithm>

namespace kilu::rtc {

namespace {

// Packet-type byte values of the RTCP header; each packet's low five header bits carry its count,
// or for the two feedback types its format.
constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kRtpfb = 205, kPsfb = 206, kXr = 207;

Error invalid(const char* detail) {
  return error_with_detail(sentences::kInvalidRtcp, detail);
}

bool read_block(ByteReader& r, ReportBlock& b) {
  std::uint32_t lost = 0;
  if (!r.u32(b.ssrc) || !r.u8(b.fraction_lost) || !r.u24(lost) || !r.u32(b.highest_sequence) ||
      !r.u32(b.jitter) || !r.u32(b.last_sr) || !r.u32(b.delay_since_last_sr))
    return false;
  // The cumulative-lost field is a signed 24-bit number, extended by hand: 0xFFFFFF becomes -1,
  // 0x000005 stays 5.
  b.cumulative_lost =
      (lost & 0x800000) ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
  return true;
}

void write_block(Bytes& out, const ReportBlock& b) {
  put_u32(out, b.ssrc);
  put_u8(out, b.fraction_lost);
  // Clamping to the signed 24-bit range before masking keeps the sign, so -1 is written as
  // 0xFFFFFF.
  const std::int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
  put_u24(out, static_cast<std::uint32_t>(lost) & 0xFFFFFF);
  put_u32(out, b.highest_sequence);
  put_u32(out, b.jitter);
  put_u32(out, b.last_sr);
  put_u32(out, b.delay_since_last_sr);
}

Result<RtcpPacket> parse_one(std::uint8_t type, std::uint8_t count, ByteView body) {
  ByteReader r(body);
  switch (type) {
    case kSr: {
      SenderReport sr;
      std::uint32_t hi = 0, lo = 0;
      if (!r.u32(sr.ssrc) || !r.u32(hi) || !r.u32(lo) || !r.u32(sr.rtp_time) || !r.u32(sr.packet_count) ||
          !r.u32(sr.octet_count))
        return invalid("SR curto");
      // The two 32-bit halves rebuild the 64-bit NTP timestamp, seconds in the high word.
      sr.ntp_time = std::uint64_t{hi} << 32 | lo;
      // `count` comes from the 5-bit header field, so at most 31 report blocks are read; a short
      // body fails the whole packet.
      for (int i = 0; i < count; ++i) {
        ReportBlock b;
        if (!read_block(r, b)) return invalid("bloco de relatório");
        sr.reports.push_back(b);
      }
      return RtcpPacket{std::move(sr)};
    }
    case kRr: {
      ReceiverReport rr;
      if (!r.u32(rr.ssrc)) return invalid("RR curto");
      for (int i = 0; i < count; ++i) {
        ReportBlock b;
        if (!read_block(r, b)) return invalid("bloco de relatório");
        rr.reports.push_back(b);
      }
      return RtcpPacket{std::move(rr)};
    }
    case kSdes: {
      SourceDescription sdes;
      for (int i = 0; i < count; ++i) {
        SdesChunk chunk;
        if (!r.u32(chunk.ssrc)) return invalid("SDES curto");
        std::size_t used = 4;
        // Items run until a zero type byte; only type 1 is kept as the cname, and any other item
        // is read past.
        for (;;) {
          std::uint8_t item = 0;
          if (!r.u8(item)) return invalid("SDES sem fim");
          ++used;
          if (item == 0) break;
          std::uint8_t len = 0;
          ByteView text;
          if (!r.u8(len) || !r.bytes(len, text)) return invalid("item SDES");
          used += 1u + len;
          if (item == 1) chunk.cname.assign(text.begin(), text.end());
        }
        // `used` counts the chunk's bytes so the chunk can be padded to 32 bits. For cname "abc":
        // 4 + 1 + 1 + 3 + 1 = 10, so 2 bytes are skipped. Missing padding at the body's end is
        // tolerated.
        const std::size_t pad = (4 - used % 4) % 4;
        if (!r.skip(std::min(pad, r.remaining()))) return invalid("SDES");
        sdes.chunks.push_back(std::move(chunk));
      }
      return RtcpPacket{std::move(sdes)};
    }
    case kBye: {
      Goodbye bye;
      for (int i = 0; i < count; ++i) {
        std::uint32_t ssrc = 0;
        if (!r.u32(ssrc)) return invalid("BYE curto");
        bye.ssrcs.push_back(ssrc);
      }
      std::uint8_t len = 0;
      ByteView text;
      // The reason is optional: with nothing left after the SSRCs the read fails and the reason
      // stays empty.
      if (r.u8(len)) {
        if (!r.bytes(len, text)) return invalid("motivo do BYE");
        bye.reason.assign(text.begin(), text.end());
      }
      return RtcpPacket{std::move(bye)};
    }
    case kRtpfb:
      // For the two feedback types `count` is the format field: format 1 here is the generic NACK,
      // and other formats fall through to OtherRtcp.
      if (count == 1) {
        Nack nack;
        if (!r.u32(nack.sender_ssrc) || !r.u32(nack.media_ssrc)) return invalid("NACK curto");
        if (r.remaining() == 0 || r.remaining() % 4 != 0) return invalid("NACK");
        while (!r.empty()) {
          std::uint16_t pid = 0, blp = 0;
          if (!r.u16(pid) || !r.u16(blp)) return invalid("NACK");
          nack.lost.push_back(pid);
          // Each bit of the mask adds one more lost sequence after `pid`. With pid 100 and mask
          // 0x0005, the lost list gets 100, 101 and 103; the uint16 cast wraps past 65535.
          for (int bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit)) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
        }
        return RtcpPacket{std::move(nack)};
      }
      break;
    case kPsfb:
      if (count == 1) {
        PictureLossIndication pli;
        if (!r.u32(pli.sender_ssrc) || !r.u32(pli.media_ssrc)) return invalid("PLI curto");
        return RtcpPacket{pli};
      }
      // Format 1 is read as a picture loss indication and format 4 as a full intra request. The
      // FIR's media SSRC word is read and dropped; entries are 8 bytes each, with 3 reserved bytes
      // skipped.
      if (count == 4) {
        FullIntraRequest fir;
        std::uint32_t media = 0;
        if (!r.u32(fir.sender_ssrc) || !r.u32(media)) return invalid("FIR curto");
        if (r.remaining() == 0 || r.remaining() % 8 != 0) return invalid("FIR");
        while (!r.empty()) {
          FullIntraRequest::Entry e;
          if (!r.u32(e.ssrc) || !r.u8(e.sequence) || !r.skip(3)) return invalid("FIR");
          fir.entries.push_back(e);
        }
        return RtcpPacket{std::move(fir)};
      }
      break;
    case kXr: {
      ExtendedReport xr;
      if (!r.u32(xr.ssrc)) return invalid("XR curto");
      while (!r.empty()) {
        std::uint8_t bt = 0, reserved = 0;
        std::uint16_t words = 0;
        ByteView block;
        if (!r.u8(bt) || !r.u8(reserved) || !r.u16(words) || !r.bytes(std::size_t{words} * 4, block))
          return invalid("bloco XR");
        ByteReader br(block);
        // Block type 4 carries a 64-bit reference time and type 5 holds 12-byte DLRR sub-blocks.
        // Any other block type is skipped whole, its length being known from `words`.
        if (bt == 4) {
          std::uint32_t hi = 0, lo = 0;
          if (!br.u32(hi) || !br.u32(lo)) return invalid("bloco RRTR");
          xr.receiver_reference_time = std::uint64_t{hi} << 32 | lo;
        } else if (bt == 5) {
          if (block.size() % 12 != 0) return invalid("bloco DLRR");
          while (!br.empty()) {
            ExtendedReport::Dlrr d;
            if (!br.u32(d.ssrc) || !br.u32(d.last_rr) || !br.u32(d.delay_since_last_rr))
              return invalid("bloco DLRR");
            xr.dlrr.push_back(d);
          }
        }
      }
      return RtcpPacket{std::move(xr)};
    }
    default:
      break;
  }
  // Unknown types and unhandled feedback formats keep their type, count and raw body, so write_one
  // can emit them again unchanged.
  return RtcpPacket{OtherRtcp{type, count, Bytes(body.begin(), body.end())}};
}

// The length field is written as 0 and `start` is recorded so that finish can later patch the real
// length at `start + 2`.
void begin(Bytes& out, std::size_t& start, std::uint8_t count, std::uint8_t type) {
  start = out.size();
  put_u8(out, static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
  put_u8(out, type);
  put_u16(out, 0);
}

void finish(Bytes& out, std::size_t start) {
  while ((out.size() - start) % 4 != 0) out.push_back(0);
  // The RTCP length is the packet size in 32-bit words minus one: a PLI is 4 + 8 = 12 bytes, so it
  // is written as 2.
  store_u16(&out[start + 2], static_cast<std::uint16_t>((out.size() - start) / 4 - 1));
}

void write_one(Bytes& out, const RtcpPacket& packet) {
  std::size_t start = 0;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport>) {
          // The header count field has five bits, so at most 31 report blocks are written and any
          // beyond that are dropped.
          begin(out, start, static_cast<std::uint8_t>(std::min<std::size_t>(p.reports.size(), 31)), kSr);
          put_u32(out, p.ssrc);
          put_u32(out, static_cast<std::uint32_t>(p.ntp_time >> 32));
          put_u32(out, static_cast<std::uint32_t>(p.ntp_time));
          put_u32(out, p.rtp_time);
          put_u32(out, p.packet_count);
          put_u32(out, p.octet_count);
          for (std::size_t i = 0; i < p.reports.size() && i < 31; ++i) write_block(out, p.reports[i]);
        } else if constexpr (std::is_same_v<T, ReceiverReport>) {
          begin(out, start, static_cast<std::uint8_t>(std::min<std::size_t>(p.reports.size(), 31)), kRr);
          put_u32(out, p.ssrc);
          for (std::size_t i = 0; i < p.reports.size() && i < 31; ++i) write_block(out, p.reports[i]);
        } else if constexpr (std::is_same_v<T, SourceDescription>) {
          begin(out, start, static_cast<std::uint8_t>(std::min<std::size_t>(p.chunks.size(), 31)), kSdes);
          for (std::size_t i = 0; i < p.chunks.size() && i < 31; ++i) {
            const auto& c = p.chunks[i];
            const std::size_t chunk_start = out.size();
            put_u32(out, c.ssrc);
            const std::size_t len = std::min<std::size_t>(c.cname.size(), 255);
            put_u8(out, 1);
            put_u8(out, static_cast<std::uint8_t>(len));
            // A cname is cut to 255 bytes to fit its one-byte length.
            out.insert(out.end(), c.cname.begin(), c.cname.begin() + static_cast<std::ptrdiff_t>(len));
            out.push_back(0);  // end of items; then pad the chunk to 32 bits
            while ((out.size() - chunk_start) % 4 != 0) out.push_back(0);
          }
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          begin(out, start, static_cast<std::uint8_t>(std::min<std::size_t>(p.ssrcs.size(), 31)), kBye);
          for (std::size_t i = 0; i < p.ssrcs.size() && i < 31; ++i) put_u32(out, p.ssrcs[i]);
          if (!p.reason.empty()) {
            const std::size_t len = std::min<std::size_t>(p.reason.size(), 255);
            put_u8(out, static_cast<std::uint8_t>(len));
            out.insert(out.end(), p.reason.begin(), p.reason.begin() + static_cast<std::ptrdiff_t>(len));
          }
        } else if constexpr (std::is_same_v<T, Nack>) {
          begin(out, start, 1, kRtpfb);
          put_u32(out, p.sender_ssrc);
          put_u32(out, p.media_ssrc);
          std::vector<std::uint16_t> lost = p.lost;
          // Group into PID + bitmask pairs, in the order given.
          std::size_t i = 0;
          // Each pair starts at the next unused value and takes the following entries while they
          // lie 1 to 16 after it. The list {100, 101, 103, 120} gives (100, 0x0005) and then (120,
          // 0). A duplicate or backward step starts a new pair.
          while (i < lost.size()) {
            const std::uint16_t pid = lost[i++];
            std::uint16_t blp = 0;
            while (i < lost.size()) {
              const std::uint16_t diff = static_cast<std::uint16_t>(lost[i] - pid);
              if (diff == 0 || diff > 16) break;
              blp = static_cast<std::uint16_t>(blp | 1u << (diff - 1));
              ++i;
            }
            put_u16(out, pid);
            put_u16(out, blp);
          }
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          begin(out, start, 1, kPsfb);
          put_u32(out, p.sender_ssrc);
          put_u32(out, p.media_ssrc);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          begin(out, start, 4, kPsfb);
          put_u32(out, p.sender_ssrc);
          // The FIR's media SSRC word is written as zero; the targets go in the entries, each
          // padded with 3 reserved bytes.
          put_u32(out, 0);
          for (const auto& e : p.entries) {
            put_u32(out, e.ssrc);
            put_u8(out, e.sequence);
            put_u24(out, 0);
          }
        } else if constexpr (std::is_same_v<T, ExtendedReport>) {
          begin(out, start, 0, kXr);
          put_u32(out, p.ssrc);
          if (p.receiver_reference_time) {
            put_u8(out, 4);
            put_u8(out, 0);
            // A block length of 2 words covers the 8-byte reference time; a DLRR block takes 3
            // words per sub-block.
            put_u16(out, 2);
            put_u32(out, static_cast<std::uint32_t>(*p.receiver_reference_time >> 32));
            put_u32(out, static_cast<std::uint32_t>(*p.receiver_reference_time));
          }
          if (!p.dlrr.empty()) {
            put_u8(out, 5);
            put_u8(out, 0);
            put_u16(out, static_cast<std::uint16_t>(p.dlrr.size() * 3));
            for (const auto& d : p.dlrr) {
              put_u32(out, d.ssrc);
              put_u32(out, d.last_rr);
              put_u32(out, d.delay_since_last_rr);
            }
          }
        } else {
          begin(out, start, p.count, p.packet_type);
          put_bytes(out, p.body);
        }
      },
      packet);
  finish(out, start);
}

}  // namespace

Result<std::vector<RtcpPacket>> parse_rtcp(ByteView compound) {
  std::vector<RtcpPacket> packets;
  ByteReader r(compound);
  // An empty datagram is an error rather than an empty list.
  if (r.empty()) return invalid("vazio");
  while (!r.empty()) {
    std::uint8_t b0 = 0, type = 0;
    std::uint16_t words = 0;
    ByteView body;
    if (!r.u8(b0) || !r.u8(type) || !r.u16(words)) return invalid("cabeçalho curto");
    // The top two bits must be version 2; the 0x20 bit is padding and the low five bits are passed
    // on as the count or format.
    if ((b0 >> 6) != 2) return invalid("versão");
    if (!r.bytes(std::size_t{words} * 4, body)) return invalid("comprimento");
    // The body's last byte gives the number of padding bytes. With a 12-byte body ending in 4, the
    // first 8 bytes are kept. A zero count or one larger than the body is rejected.
    if (b0 & 0x20) {
      // Padding is only allowed on the last packet of a compound.
      if (!r.empty() || body.empty() || body.back() == 0 || body.back() > body.size())
        return invalid("preenchimento");
      body = body.first(body.size() - body.back());
    }
    auto packet = parse_one(type, b0 & 0x1F, body);
    // The first bad packet fails the whole compound, and packets parsed before it are discarded.
    if (!packet) return packet.error();
    packets.push_back(std::move(*packet));
  }
  return packets;
}

// Packets are concatenated in the given order with the padding bit never set; an empty vector
// gives an empty buffer.
Bytes serialize_rtcp(const std::vector<RtcpPacket>& packets) {
  Bytes out;
  for (const auto& p : packets) write_one(out, p);
  return out;
}

}  // namespace kilu::rtc
