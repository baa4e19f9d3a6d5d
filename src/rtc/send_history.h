// What really left a peer's transport: per local SSRC the last packets sent (for NACK
// retransmission) and the counters sender reports and statistics need. The transport records a
// packet only once it was handed to the socket; it lives on the peer's strand like the chain.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "rtc/rtp.h"

namespace kilu::rtc {

struct SentStreamCounters {
  std::uint64_t packets = 0;  // every send, resends included
  std::uint64_t payload_octets = 0;
  std::uint64_t retransmitted_packets = 0;
  // The newest first send: a resend carries an older timestamp and must not move the mapping
  // from RTP time to wall-clock time that sender reports give. Its timestamp belongs to its
  // capture instant (the media clock), not to the later instants it reached the connection at
  // (behind a busy queue) or left at (after waiting in a pacer, say).
  std::uint32_t last_timestamp = 0;
  Instant last_captured_at{};
  std::uint64_t retransmitted_payload_octets = 0;
};

class SendHistory {
 public:
  static constexpr std::size_t kPacketsKept = 1024;

  // A packet that left, with the instant its timestamp stands for: its capture instant when it
  // carries one, else the instant it was handed to the connection.
  void record(const RtpPacket& packet, Instant captured_at, bool retransmission);
  // The packet sent under this SSRC and sequence number, if it is still kept.
  const RtpPacket* find(std::uint32_t ssrc, std::uint16_t sequence) const;
  const SentStreamCounters* counters(std::uint32_t ssrc) const;

 private:
  struct Ring {
    std::array<std::optional<RtpPacket>, kPacketsKept> slots;
  };
  std::map<std::uint32_t, Ring> rings_;
  std::map<std::uint32_t, SentStreamCounters> counters_;
};

// Wall-clock time as a 64-bit NTP timestamp (seconds since 1900 in 32.32 fixed point).
std::uint64_t ntp_now();

}  // namespace kilu::rtc
