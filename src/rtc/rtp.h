// RTP packets (RFC 3550) with header extensions in the one-byte and two-byte forms (RFC 8285).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "rtc/bytes.h"

namespace kilu::rtc {

using Instant = std::chrono::steady_clock::time_point;

struct RtpExtension {
  std::uint8_t id = 0;  // 1..14 in the one-byte form, 1..255 in the two-byte form
  Bytes data;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpPacket {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;
  std::vector<RtpExtension> extensions;
  Bytes payload;
  std::uint8_t padding = 0;  // padding bytes after the payload (the last one counts them)
  // Not on the wire: the capture instant that `timestamp` stands for on the media clock, where the
  // packetiser knows it. Sender reports map RTP time to wall-clock time from it.
  std::optional<Instant> captured_at;

  const RtpExtension* extension(std::uint8_t id) const;
  void set_extension(std::uint8_t id, Bytes data);

  Bytes serialize() const;
  // The same bytes into `out`, which is cleared first; its capacity is kept for the next packet.
  void serialize_into(Bytes& out) const;
  bool operator==(const RtpPacket&) const = default;
};

// First byte test of RFC 7983 plus the payload-type rule of RFC 5761 that tells RTCP apart.
bool looks_like_rtp_or_rtcp(ByteView datagram);
bool looks_like_rtcp(ByteView datagram);

Result<RtpPacket> parse_rtp(ByteView datagram);

}  // namespace kilu::rtc
