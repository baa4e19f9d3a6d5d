/*
 * Parses and builds transport-wide feedback packets and keeps the send log they are matched
 * against. Parsing decodes the status chunks into the received sequence offsets first, then reads
 * one delta per received packet and accumulates arrival times. Building goes the other way, in 250
 * µs ticks, and always writes two-bit status vectors. The log numbers packets with stamp, stores
 * what left with record, and maps 16-bit numbers from feedback back through unwrap and find.
 */
#include "rtc/transport_feedback.h"
#include "rtc/sentences.h"

#include <algorithm>

namespace kilu::rtc {

namespace {

constexpr std::uint8_t kRtpfb = 205;
constexpr std::int64_t kDeltaUnitUs = 250;
constexpr std::int64_t kReferenceUnitUs = 64000;

// Status symbols.
constexpr std::uint8_t kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2, kReserved = 3;

Error invalid(const char* detail) {
  return error_with_detail(sentences::kInvalidTransportFeedback, detail);
}

}  // namespace

bool is_transport_feedback(const OtherRtcp& p) {
  return p.packet_type == kRtpfb && p.count == kTransportFeedbackFormat;
}

Result<TransportFeedback> parse_transport_feedback(const OtherRtcp& packet) {
  if (!is_transport_feedback(packet)) return invalid("tipo");
  ByteReader r(packet.body);
  TransportFeedback fb;
  std::uint32_t reference = 0;
  if (!r.u32(fb.sender_ssrc) || !r.u32(fb.media_ssrc) || !r.u16(fb.base_sequence) ||
      !r.u16(fb.status_count) || !r.u24(reference) || !r.u8(fb.feedback_count))
    return invalid("cabeçalho curto");
  // Sign-extends the 24-bit field: 0xFFFFFF becomes -1 and 0x000002 stays 2.
  fb.reference_time = (reference & 0x800000) ? static_cast<std::int32_t>(reference) - 0x1000000
                                             : static_cast<std::int32_t>(reference);

  // The symbols of the received numbers only, as (offset from base, symbol); runs of "not
  // received" cost nothing, so the work is bounded by the body, not by the count.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> received;
  std::size_t seen = 0;
  const std::size_t count = fb.status_count;
  while (seen < count) {
    std::uint16_t chunk = 0;
    if (!r.u16(chunk)) return invalid("blocos de estado");
    // A run-length chunk holds the symbol in bits 13–14 and the run length in its low 13 bits.
    if ((chunk & 0x8000) == 0) {  // run length
      const std::uint8_t symbol = static_cast<std::uint8_t>((chunk >> 13) & 0x3);
      // Runs are clamped to the numbers still uncounted, so a run that goes past status_count
      // cannot add extra entries.
      const std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, count - seen);
      if (symbol == kReserved) return invalid("símbolo reservado");
      if (symbol != kNotReceived) {
        // Each received number needs at least one delta byte: a run longer than the body left
        // cannot be honest.
        if (received.size() + run > r.remaining()) return invalid("deltas");
        for (std::size_t i = 0; i < run; ++i)
          received.emplace_back(static_cast<std::uint16_t>(seen + i), symbol);
      }
      seen += run;
    } else if ((chunk & 0x4000) == 0) {  // fourteen one-bit symbols
      for (int i = 0; i < 14 && seen < count; ++i, ++seen)
        if (chunk & (1u << (13 - i))) received.emplace_back(static_cast<std::uint16_t>(seen), kSmallDelta);
    } else {  // seven two-bit symbols
      // Top bits 11: seven two-bit symbols read from the high end; symbols past status_count are
      // ignored.
      for (int i = 0; i < 7 && seen < count; ++i, ++seen) {
        const std::uint8_t symbol = static_cast<std::uint8_t>((chunk >> (12 - 2 * i)) & 0x3);
        if (symbol == kReserved) return invalid("símbolo reservado");
        if (symbol != kNotReceived) received.emplace_back(static_cast<std::uint16_t>(seen), symbol);
      }
    }
  }

  // Arrival times are in microseconds: reference 2 and deltas 4 then 1 give 128000 + 1000 =
  // 129000, then 129250.
  std::int64_t at = std::int64_t{fb.reference_time} * kReferenceUnitUs;
  fb.received.reserve(received.size());
  for (const auto& [offset, symbol] : received) {
    std::int64_t delta = 0;
    if (symbol == kSmallDelta) {
      std::uint8_t d = 0;
      if (!r.u8(d)) return invalid("deltas");
      delta = d;
    } else {
      std::uint16_t d = 0;
      if (!r.u16(d)) return invalid("deltas");
      // A large delta is a signed 16-bit count, so arrival times can go backwards.
      delta = static_cast<std::int16_t>(d);
    }
    at += delta * kDeltaUnitUs;
    // The addition wraps modulo 65536, so a base of 65535 with offset 1 gives sequence 0.
    fb.received.push_back({static_cast<std::uint16_t>(fb.base_sequence + offset), at});
  }
  return fb;
}

OtherRtcp build_transport_feedback(const TransportFeedback& fb) {
  Bytes body;
  put_u32(body, fb.sender_ssrc);
  put_u32(body, fb.media_ssrc);
  put_u16(body, fb.base_sequence);
  put_u16(body, fb.status_count);
  put_u24(body, static_cast<std::uint32_t>(fb.reference_time) & 0xFFFFFF);
  put_u8(body, fb.feedback_count);

  // Symbols and deltas, in sequence order; deltas are rounded on the running total so that
  // rounding never accumulates.
  std::vector<std::uint8_t> symbols(fb.status_count, kNotReceived);
  Bytes deltas;
  // The reference in 250 µs ticks, that is, reference × 256.
  std::int64_t previous_ticks = std::int64_t{fb.reference_time} * (kReferenceUnitUs / kDeltaUnitUs);
  for (const auto& a : fb.received) {
    const std::uint16_t offset = static_cast<std::uint16_t>(a.sequence - fb.base_sequence);
    // The subtraction wraps, so a sequence before the base also gives a large offset and is
    // skipped.
    if (offset >= fb.status_count) continue;
    // Rounds half away from zero to ticks: 129100 µs gives 516, and 129125 µs gives 517.
    const std::int64_t ticks =
        (a.arrival_us + (a.arrival_us >= 0 ? kDeltaUnitUs / 2 : -kDeltaUnitUs / 2)) / kDeltaUnitUs;
    // previous_ticks grows by the clamped delta, so the next delta makes up whatever the clamp
    // left out.
    const std::int64_t delta = std::clamp<std::int64_t>(ticks - previous_ticks, -32768, 32767);
    previous_ticks += delta;
    // Only deltas of 0 to 255 fit the one-byte form; negative or larger deltas take two bytes.
    if (delta >= 0 && delta <= 255) {
      symbols[offset] = kSmallDelta;
      put_u8(deltas, static_cast<std::uint8_t>(delta));
    } else {
      symbols[offset] = kLargeDelta;
      put_u16(deltas, static_cast<std::uint16_t>(static_cast<std::int16_t>(delta)));
    }
  }
  for (std::size_t i = 0; i < symbols.size(); i += 7) {
    // Bits 15 and 14 set mark a two-bit status vector; a last chunk with fewer than seven symbols
    // is padded with "not received".
    std::uint16_t chunk = 0xC000;
    for (std::size_t k = 0; k < 7 && i + k < symbols.size(); ++k)
      chunk = static_cast<std::uint16_t>(chunk | symbols[i + k] << (12 - 2 * k));
    put_u16(body, chunk);
  }
  put_bytes(body, deltas);
  while (body.size() % 4 != 0) body.push_back(0);
  return OtherRtcp{kRtpfb, kTransportFeedbackFormat, std::move(body)};
}

std::int64_t TransportSendLog::stamp(RtpPacket& packet, std::uint8_t id) {
  // next_ only grows; the extension carries its low 16 bits in big-endian order.
  const std::int64_t seq = next_++;
  const auto wire = static_cast<std::uint16_t>(seq);
  packet.set_extension(id, Bytes{static_cast<std::uint8_t>(wire >> 8), static_cast<std::uint8_t>(wire)});
  return seq;
}

void TransportSendLog::record(std::int64_t sequence, Instant at, std::size_t bytes) {
  if (sequence < 0) return;
  // The slot is the sequence modulo kKept, so a record overwrites the one kKept numbers older.
  slots_[static_cast<std::size_t>(sequence) % kKept] = {sequence, at, bytes};
}

std::int64_t TransportSendLog::unwrap(std::uint16_t sequence) const {
  // Takes the nearest number to the newest stamp within ±32768. With newest 70000 (4464 on the
  // wire), 4460 gives diff -4 and so 69996.
  const std::int64_t newest = next_ - 1;
  const auto diff =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(newest)));
  return newest + diff;
}

const TransportSendLog::Sent* TransportSendLog::find(std::int64_t sequence) const {
  if (sequence < 0) return nullptr;
  const Sent& s = slots_[static_cast<std::size_t>(sequence) % kKept];
  // The slot must still hold this exact number; if it was overwritten or never recorded, the
  // result is null.
  return s.sequence == sequence ? &s : nullptr;
}

}  // namespace kilu::rtc
