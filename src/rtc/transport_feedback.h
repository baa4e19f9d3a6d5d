// Transport-wide congestion control (draft-holmer-rmcat-transport-wide-cc-extensions-01): the
// RTP header extension that numbers every packet a transport sends, the log of what was sent
// under each number, and the RTCP feedback that tells when each number arrived.
//
// The transport stamps the number as a packet leaves (after every interceptor, so pacing and
// resends are numbered in wire order) and records it in the log; the congestion controller
// matches feedback against the log. Both live on the peer's strand.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace kilu::rtc {

inline constexpr const char* kTransportWideCcExtension =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kTransportWideCcFeedback = "transport-cc";

// One transport-wide feedback packet (RTPFB, FMT 15). Only received packets are listed; every
// other number in [base_sequence, base_sequence + status_count) was reported lost.
struct TransportFeedback {
  struct Arrival {
    std::uint16_t sequence = 0;
    std::int64_t arrival_us = 0;  // receiver clock: reference time plus the deltas so far
    bool operator==(const Arrival&) const = default;
  };
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::uint16_t status_count = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in units of 64 ms
  std::uint8_t feedback_count = 0;
  std::vector<Arrival> received;  // in sequence order
  bool operator==(const TransportFeedback&) const = default;
};

inline constexpr std::uint8_t kTransportFeedbackFormat = 15;

bool is_transport_feedback(const OtherRtcp& packet);
// Checks every length; a body whose chunks or deltas run short, or that uses the reserved
// symbol, is refused. Linear in the body size.
Result<TransportFeedback> parse_transport_feedback(const OtherRtcp& packet);
// The packet as it goes on the wire (two-bit status vectors; deltas that do not fit 16 bits
// are clamped). Used by receivers and by tests.
OtherRtcp build_transport_feedback(const TransportFeedback& feedback);

// What the transport sent under each transport-wide number, for the last kKept numbers.
class TransportSendLog {
 public:
  static constexpr std::size_t kKept = 8192;

  struct Sent {
    std::int64_t sequence = -1;  // unwrapped
    Instant at{};
    std::size_t bytes = 0;  // on the wire, before SRTP
  };

  // Writes the next number into the packet's extension `id` and returns it (unwrapped).
  std::int64_t stamp(RtpPacket& packet, std::uint8_t id);
  // Records what was sent under a stamped number once it left.
  void record(std::int64_t sequence, Instant at, std::size_t bytes);
  // The unwrapped number of a 16-bit one near the newest stamped.
  std::int64_t unwrap(std::uint16_t sequence) const;
  const Sent* find(std::int64_t sequence) const;

 private:
  std::int64_t next_ = 0;
  std::array<Sent, kKept> slots_{};
};

}  // namespace kilu::rtc
