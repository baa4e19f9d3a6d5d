/*
 * Builds and reads RTP packets on the wire: serialize_into writes the fixed header, CSRCs, an RFC
 * 8285 extension block, the payload and the padding, and parse_rtp reverses this, checking each
 * length through ByteReader and returning an error on short or inconsistent input. The extension
 * helpers keep at most one entry per id. The two looks_like functions classify a datagram from its
 * first two bytes.
 */
#include "rtc/rtp.h"
#include "rtc/sentences.h"

#include <algorithm>

namespace kilu::rtc {

namespace {
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;

Error invalid(const char* detail) {
  return error_with_detail(sentences::kInvalidRtp, detail);
}
}  // namespace

const RtpExtension* RtpPacket::extension(std::uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

// Replaces the data of an existing id in place, so each id appears once; a new id goes at the end,
// which keeps the order in which extensions are serialised.
void RtpPacket::set_extension(std::uint8_t id, Bytes data) {
  for (auto& e : extensions) {
    if (e.id == id) {
      e.data = std::move(data);
      return;
    }
  }
  extensions.push_back({id, std::move(data)});
}

Bytes RtpPacket::serialize() const {
  Bytes out;
  serialize_into(out);
  return out;
}

void RtpPacket::serialize_into(Bytes& out) const {
  out.clear();
  out.reserve(12 + csrcs.size() * 4 + payload.size() + 32);
  const bool has_ext = !extensions.empty();
  // Four bits cannot count more than 15 CSRCs, so any beyond the fifteenth are left out of the
  // output.
  const auto csrc_count = static_cast<std::uint8_t>(std::min<std::size_t>(csrcs.size(), 15));
  put_u8(out, static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | (has_ext ? 0x10 : 0) | csrc_count));
  put_u8(out, static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F)));
  put_u16(out, sequence_number);
  put_u32(out, timestamp);
  put_u32(out, ssrc);
  for (std::size_t i = 0; i < csrc_count; ++i) put_u32(out, csrcs[i]);
  if (has_ext) {
    // One entry the one-byte form cannot hold (id above 14, empty data or more than 16 bytes)
    // switches the whole block to the two-byte form.
    bool two_byte = false;
    for (const auto& e : extensions)
      if (e.id > 14 || e.data.empty() || e.data.size() > 16) two_byte = true;
    const std::size_t start = out.size();
    put_u16(out, two_byte ? kTwoByteProfile : kOneByteProfile);
    // Length placeholder, patched once the block is padded to whole 32-bit words; e.g. 7 bytes of
    // entries give 4+7+1 = 12 bytes and a length of 2.
    put_u16(out, 0);
    for (const auto& e : extensions) {
      const std::size_t size = std::min<std::size_t>(e.data.size(), two_byte ? 255 : 16);
      if (two_byte) {
        put_u8(out, e.id);
        put_u8(out, static_cast<std::uint8_t>(size));
      } else {
        // The one-byte form stores the length minus one, so 16 bytes are written as 15.
        put_u8(out, static_cast<std::uint8_t>(e.id << 4 | (size - 1)));
      }
      out.insert(out.end(), e.data.begin(), e.data.begin() + static_cast<std::ptrdiff_t>(size));
    }
    while ((out.size() - start) % 4 != 0) out.push_back(0);
    store_u16(&out[start + 2], static_cast<std::uint16_t>((out.size() - start - 4) / 4));
  }
  put_bytes(out, payload);
  if (padding) {
    out.insert(out.end(), padding - 1u, 0);
    out.push_back(padding);
  }
}

bool looks_like_rtp_or_rtcp(ByteView d) {
  return d.size() >= 2 && d[0] >= 128 && d[0] <= 191;
}

bool looks_like_rtcp(ByteView d) {
  return looks_like_rtp_or_rtcp(d) && d[1] >= 192 && d[1] <= 223;
}

Result<RtpPacket> parse_rtp(ByteView datagram) {
  ByteReader r(datagram);
  std::uint8_t b0 = 0, b1 = 0;
  RtpPacket p;
  if (!r.u8(b0) || !r.u8(b1) || !r.u16(p.sequence_number) || !r.u32(p.timestamp) || !r.u32(p.ssrc))
    return invalid("cabeçalho curto");
  if ((b0 >> 6) != 2) return invalid("versão");
  p.marker = (b1 & 0x80) != 0;
  p.payload_type = b1 & 0x7F;
  // The low four bits of the first byte count the CSRCs that follow the fixed header.
  for (int i = 0; i < (b0 & 0x0F); ++i) {
    std::uint32_t csrc = 0;
    if (!r.u32(csrc)) return invalid("CSRC");
    p.csrcs.push_back(csrc);
  }
  if (b0 & 0x10) {
    std::uint16_t profile = 0, words = 0;
    ByteView block;
    if (!r.u16(profile) || !r.u16(words) || !r.bytes(std::size_t{words} * 4, block))
      return invalid("extensão");
    const bool one_byte = profile == kOneByteProfile;
    const bool two_byte = (profile & kTwoByteProfileMask) == kTwoByteProfile;
    // A block with any other profile is skipped whole: its bytes were consumed above but it gives
    // no entries.
    if (one_byte || two_byte) {
      ByteReader er(block);
      while (!er.empty()) {
        std::uint8_t head = 0;
        if (!er.u8(head)) break;
        if (head == 0) continue;  // padding
        std::uint8_t id = 0;
        std::size_t size = 0;
        if (one_byte) {
          id = head >> 4;
          if (id == 15) break;  // reserved: stop reading
          size = (head & 0x0F) + 1u;
        } else {
          std::uint8_t len = 0;
          if (!er.u8(len)) return invalid("extensão");
          id = head;
          size = len;
        }
        ByteView value;
        if (!er.bytes(size, value)) return invalid("extensão");
        p.extensions.push_back({id, Bytes(value.begin(), value.end())});
      }
    }
  }
  ByteView body = r.rest();
  if (b0 & 0x20) {
    // The padding count must be at least 1 and no larger than the bytes left after the header and
    // extensions; e.g. a last byte of 4 strips four bytes, itself included.
    if (body.empty() || body.back() == 0 || body.back() > body.size()) return invalid("preenchimento");
    p.padding = body.back();
    body = body.first(body.size() - p.padding);
  }
  p.payload.assign(body.begin(), body.end());
  return p;
}

}  // namespace kilu::rtc
