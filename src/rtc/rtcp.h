// RTCP packets (RFC 3550, RFC 4585, RFC 5104, RFC 3611) as values; parsing checks every length
// and turns malformed input into an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "rtc/bytes.h"

namespace kilu::rtc {

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;  // 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::string cname;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<std::uint32_t> ssrcs;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

// Generic NACK: the lost sequence numbers, expanded from the PID/BLP pairs.
struct Nack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;
  bool operator==(const Nack&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FullIntraRequest {
  struct Entry {
    std::uint32_t ssrc = 0;
    std::uint8_t sequence = 0;
    bool operator==(const Entry&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::vector<Entry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Extended report with the two round-trip blocks a receiver without media uses.
struct ExtendedReport {
  struct Dlrr {
    std::uint32_t ssrc = 0;
    std::uint32_t last_rr = 0;
    std::uint32_t delay_since_last_rr = 0;  // 1/65536 s
    bool operator==(const Dlrr&) const = default;
  };
  std::uint32_t ssrc = 0;
  std::optional<std::uint64_t> receiver_reference_time;
  std::vector<Dlrr> dlrr;
  bool operator==(const ExtendedReport&) const = default;
};

// Any other packet, kept whole (transport-wide feedback, REMB, APP...).
struct OtherRtcp {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // the five bits after the padding flag (format or count)
  Bytes body;              // everything after the four-byte header
  bool operator==(const OtherRtcp&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, Nack,
                                PictureLossIndication, FullIntraRequest, ExtendedReport, OtherRtcp>;

Result<std::vector<RtcpPacket>> parse_rtcp(ByteView compound);
Bytes serialize_rtcp(const std::vector<RtcpPacket>& packets);

// The middle 32 bits of a 64-bit NTP timestamp, the form LSR and DLSR use.
inline std::uint32_t ntp_middle(std::uint64_t ntp) {
  return static_cast<std::uint32_t>(ntp >> 16);
}

}  // namespace kilu::rtc
