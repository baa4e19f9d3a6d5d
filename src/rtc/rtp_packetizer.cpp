/*
 * Turns one encoded media unit into numbered, timestamped RTP packets: a codec payloader splits
 * the unit into payloads that fit the MTU minus the RTP header and the reserved extension room,
 * and RtpPacketizer wraps each payload in an RtpPacket. All packets of a unit share one timestamp
 * and take consecutive sequence numbers. H.264 is cut at Annex B start codes and then aggregated
 * or fragmented, AV1 OBUs are rewrapped with LEB128 lengths, and Opus units pass through whole.
 */
#include "rtc/rtp_packetizer.h"

#include <algorithm>
#include <random>

#include "rtc/sentences.h"
#include "rtc/text.h"

namespace kilu::rtc {

namespace {

Error packetizer_error(const char* detail) {
  return error_with_detail(sentences::kPacketizingFailure, detail);
}

// The NAL units of an Annex B stream, without their start codes; a unit without start codes is
// taken as one NAL unit.
std::vector<ByteView> split_annex_b(ByteView data) {
  std::vector<ByteView> nals;
  auto start_code_at = [&](std::size_t i) -> std::size_t {
    if (i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
    if (i + 4 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
      return 4;
    return 0;
  };
  std::size_t i = 0;
  std::optional<std::size_t> begin;
  // Bytes before the first start code, or the whole input when there is none, form a NAL unit of
  // their own.
  if (start_code_at(0) == 0) begin = 0;
  while (i < data.size()) {
    const std::size_t sc = start_code_at(i);
    if (sc) {
      if (begin && i > *begin) {
        // Zero bytes just before a start code are trimmed from the preceding unit, and a unit made
        // only of zeros is dropped; the last unit below is trimmed the same way.
        std::size_t end = i;
        while (end > *begin && data[end - 1] == 0) --end;  // trailing zero bytes
        if (end > *begin) nals.push_back(data.subspan(*begin, end - *begin));
      }
      i += sc;
      begin = i;
    } else {
      ++i;
    }
  }
  if (begin && *begin < data.size()) {
    std::size_t end = data.size();
    while (end > *begin && data[end - 1] == 0) --end;
    if (end > *begin) nals.push_back(data.subspan(*begin, end - *begin));
  }
  return nals;
}

}  // namespace

Result<std::vector<Bytes>> H264Payloader::payload(ByteView unit, std::size_t max_payload) {
  // An FU-A fragment needs two header bytes plus at least one byte of NAL data, so anything under
  // 3 cannot be cut.
  if (max_payload < 3) return packetizer_error("pacote pequeno demais");
  std::vector<Bytes> out;
  std::vector<ByteView> pending;  // NAL units waiting to go out alone or as one STAP-A
  std::size_t pending_size = 1;   // STAP-A header

  auto flush = [&] {
    if (pending.empty()) return;
    if (pending.size() == 1) {
      out.emplace_back(pending[0].begin(), pending[0].end());
    } else {
      Bytes stap;
      std::uint8_t nri = 0;
      // The STAP-A header takes the highest NRI bits (mask 0x60) among the aggregated units, with
      // type 24.
      for (auto nal : pending) nri = std::max<std::uint8_t>(nri, nal[0] & 0x60);
      stap.push_back(static_cast<std::uint8_t>(nri | 24));
      for (auto nal : pending) {
        put_u16(stap, static_cast<std::uint16_t>(nal.size()));
        put_bytes(stap, nal);
      }
      out.push_back(std::move(stap));
    }
    pending.clear();
    pending_size = 1;
  };

  for (ByteView nal : split_annex_b(unit)) {
    if (nal.empty()) continue;
    if ((nal[0] & 0x80) != 0) return packetizer_error("unidade NAL inválida");
    if (nal.size() > max_payload) {
      flush();
      // The FU indicator keeps the NAL's top three bits with type 28; the FU header carries the
      // original type, plus S (0x80) on the first fragment and E (0x40) on the last.
      const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | 28);
      const std::uint8_t type = nal[0] & 0x1F;
      ByteView rest = nal.subspan(1);
      const std::size_t room = max_payload - 2;
      // Example: a 2501-byte NAL with max_payload 1000 leaves 2500 bytes after its header; room is
      // 998, so count is 3 and each is 834, giving fragments of 834, 834 and 832 bytes.
      const std::size_t count = (rest.size() + room - 1) / room;
      // Equal-sized fragments rather than full ones and a small tail.
      const std::size_t each = (rest.size() + count - 1) / count;
      for (std::size_t k = 0, off = 0; off < rest.size(); ++k, off += each) {
        const std::size_t len = std::min(each, rest.size() - off);
        Bytes fu;
        fu.push_back(indicator);
        std::uint8_t header = type;
        if (k == 0) header |= 0x80;
        if (off + len == rest.size()) header |= 0x40;
        fu.push_back(header);
        put_bytes(fu, rest.subspan(off, len));
        out.push_back(std::move(fu));
      }
      continue;
    }
    // Each aggregated unit costs a two-byte length plus its bytes; a unit that would push the
    // STAP-A past max_payload flushes what is pending first.
    if (!pending.empty() && pending_size + 2 + nal.size() > max_payload) flush();
    pending.push_back(nal);
    pending_size += 2 + nal.size();
  }
  flush();
  return out;
}

// Seven bits per byte, low bits first, with 0x80 on every byte but the last; e.g. 300 gives 0xAC
// 0x02.
void put_leb128(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(byte);
  } while (value);
}

bool read_leb128(ByteReader& r, std::uint64_t& value) {
  value = 0;
  // At most eight bytes (56 bits) are read; running out of input, or a continuation bit still set
  // on the eighth byte, returns false.
  for (int i = 0; i < 8; ++i) {
    std::uint8_t byte = 0;
    if (!r.u8(byte)) return false;
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

namespace {
std::size_t leb128_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}
}  // namespace

Result<std::vector<Bytes>> Av1Payloader::payload(ByteView unit, std::size_t max_payload) {
  if (max_payload < 4) return packetizer_error("pacote pequeno demais");
  // 1. The OBU elements: header (without the size flag), extension, payload.
  std::vector<Bytes> elements;
  bool new_sequence = false;
  ByteReader r(unit);
  while (!r.empty()) {
    std::uint8_t header = 0, extension = 0;
    if (!r.u8(header)) break;
    if (header & 0x80) return packetizer_error("OBU com bit proibido");
    const std::uint8_t type = (header >> 3) & 0x0F;
    const bool has_extension = header & 0x04;
    const bool has_size = header & 0x02;
    if (has_extension && !r.u8(extension)) return packetizer_error("OBU truncado");
    // Without a size field the OBU runs to the end of the unit.
    std::uint64_t size = r.remaining();
    if (has_size && !read_leb128(r, size)) return packetizer_error("tamanho de OBU");
    ByteView body;
    if (size > r.remaining() || !r.bytes(static_cast<std::size_t>(size), body))
      return packetizer_error("OBU truncado");
    if (type == 2 || type == 8 || type == 15) continue;  // temporal delimiter, tile list, padding
    if (type == 1) new_sequence = true;
    Bytes element;
    // The size flag is cleared because the length now travels in the aggregation framing.
    element.push_back(static_cast<std::uint8_t>(header & ~0x02));
    if (has_extension) element.push_back(extension);
    put_bytes(element, body);
    elements.push_back(std::move(element));
  }

  // 2. Packets: aggregation header Z|Y|W(2)|N|000, then every element (or fragment) with its
  // LEB128 length (W = 0).
  std::vector<Bytes> out;
  Bytes packet{0};
  bool continues = false;  // the next packet starts with the rest of an element
  // Closing a packet mid-element sets Y on it and Z on the next packet, so the receiver can join
  // the fragments.
  auto close_packet = [&](bool fragment_follows) {
    if (fragment_follows) packet[0] |= 0x40;  // Y
    out.push_back(std::move(packet));
    packet = Bytes{static_cast<std::uint8_t>(fragment_follows ? 0x80 : 0)};  // Z
    continues = fragment_follows;
  };
  for (const Bytes& e : elements) {
    std::size_t off = 0;
    while (off < e.size()) {
      std::size_t space = max_payload - packet.size();
      // Fewer than two free bytes cannot hold a length byte plus any data, so the packet is closed
      // without Y.
      if (space < 2) {
        close_packet(false);
        space = max_payload - packet.size();
      }
      // The length prefix takes space too: with 200 bytes free and 500 left, len starts at 199,
      // whose LEB128 form takes 2 bytes (201 in all), so it drops to 198.
      std::size_t len = std::min(e.size() - off, space - 1);
      while (len > 0 && leb128_size(len) + len > space) --len;
      put_leb128(packet, len);
      packet.insert(packet.end(), e.begin() + static_cast<std::ptrdiff_t>(off),
                    e.begin() + static_cast<std::ptrdiff_t>(off + len));
      off += len;
      if (off < e.size()) close_packet(true);
    }
  }
  (void)continues;
  if (packet.size() > 1) out.push_back(std::move(packet));
  if (!out.empty() && new_sequence) out.front()[0] |= 0x08;  // N
  return out;
}

Result<std::vector<Bytes>> OpusPayloader::payload(ByteView unit, std::size_t max_payload) {
  if (unit.empty()) return std::vector<Bytes>{};
  if (unit.size() > max_payload) return packetizer_error("pacote Opus grande demais");
  return std::vector<Bytes>{Bytes(unit.begin(), unit.end())};
}

std::unique_ptr<Payloader> make_payloader(std::string_view mime_type) {
  const std::string mime = ascii_lower(mime_type);
  if (mime == "video/h264") return std::make_unique<H264Payloader>();
  if (mime == "video/av1") return std::make_unique<Av1Payloader>();
  if (mime == "audio/opus") return std::make_unique<OpusPayloader>();
  return nullptr;
}

RtpPacketizer::RtpPacketizer(RtpPacketizerConfig config, std::unique_ptr<Payloader> payloader)
    : config_(config), payloader_(std::move(payloader)) {
  std::random_device rd;
  // A missing first sequence number is drawn from 0..32767; a missing timestamp from the full
  // 32-bit range.
  sequence_ = config_.first_sequence.value_or(static_cast<std::uint16_t>(rd() & 0x7FFF));
  timestamp_ = config_.first_timestamp.value_or(static_cast<std::uint32_t>(rd()));
}

Result<std::vector<RtpPacket>> RtpPacketizer::packetize(ByteView unit, std::uint32_t samples,
                                                        Instant captured_at) {
  if (!payloader_) return packetizer_error("codec sem empacotador");
  // The MTU must exceed 48 bytes (the 12-byte header, 32 bytes of extension room and 4); the
  // default of 1200 leaves 1156 bytes of payload.
  if (config_.mtu <= kRtpHeaderSize + kExtensionRoom + 4) return packetizer_error("MTU pequena demais");
  auto payloads = payloader_->payload(unit, config_.mtu - kRtpHeaderSize - kExtensionRoom);
  if (!payloads) return payloads.error();
  std::vector<RtpPacket> packets;
  packets.reserve(payloads->size());
  for (auto& p : *payloads) {
    RtpPacket packet;
    packet.payload_type = config_.payload_type;
    // Sequence numbers wrap at 65536 within the 16-bit field.
    packet.sequence_number = sequence_++;
    packet.timestamp = timestamp_;
    packet.ssrc = config_.ssrc;
    packet.payload = std::move(p);
    packet.captured_at = captured_at;
    packets.push_back(std::move(packet));
  }
  if (!packets.empty() && payloader_->marks_last_packet()) packets.back().marker = true;
  // The timestamp advances even when the unit gave no packets, as with an empty Opus unit.
  timestamp_ += samples;
  return packets;
}

}  // namespace kilu::rtc
