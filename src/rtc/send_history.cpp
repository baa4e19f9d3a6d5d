/*
 * Keeps the recent packets sent on each SSRC in a fixed ring for retransmission lookup, along with
 * running per-SSRC counters.
 */
#include "rtc/send_history.h"

#include <chrono>

namespace kilu::rtc {

void SendHistory::record(const RtpPacket& packet, Instant captured_at, bool retransmission) {
  // The slot is the sequence number modulo kPacketsKept, so a newer packet overwrites the one
  // kPacketsKept numbers earlier.
  auto& slot = rings_[packet.ssrc].slots[packet.sequence_number % kPacketsKept];
  slot = packet;
  auto& c = counters_[packet.ssrc];
  ++c.packets;
  c.payload_octets += packet.payload.size();
  // Retransmissions add to the totals and to their own counters, but leave the last timestamp and
  // capture instant unchanged.
  if (retransmission) {
    ++c.retransmitted_packets;
    c.retransmitted_payload_octets += packet.payload.size();
    return;
  }
  c.last_timestamp = packet.timestamp;
  c.last_captured_at = captured_at;
}

const RtpPacket* SendHistory::find(std::uint32_t ssrc, std::uint16_t sequence) const {
  auto it = rings_.find(ssrc);
  if (it == rings_.end()) return nullptr;
  const auto& slot = it->second.slots[sequence % kPacketsKept];
  // An empty slot, or one since overwritten by another sequence number, gives null.
  if (!slot || slot->sequence_number != sequence) return nullptr;
  return &*slot;
}

const SentStreamCounters* SendHistory::counters(std::uint32_t ssrc) const {
  auto it = counters_.find(ssrc);
  return it == counters_.end() ? nullptr : &it->second;
}

std::uint64_t ntp_now() {
  using namespace std::chrono;
  constexpr std::uint64_t kEpochOffset = 2208988800ULL;  // 1900 to 1970
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto frac = duration_cast<nanoseconds>(since - secs).count();
  // Seconds since 1900 fill the high 32 bits and the fraction of a second the low 32; half a
  // second gives 0x80000000.
  return (static_cast<std::uint64_t>(secs.count()) + kEpochOffset) << 32 |
         static_cast<std::uint64_t>((static_cast<unsigned __int128>(frac) << 32) / 1000000000u);
}

}  // namespace kilu::rtc
