// What a connection counts for its statistics, on its strand: bytes and packets each way, the
// negotiated streams, the keyframe requests and NACKs received for them, and the RTP header bytes
// sent. stats.h builds the report.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "rtc/rtcp.h"
#include "rtc/stats.h"

namespace kilu::rtc {

class ConnectionStats {
 public:
  void add_stream(StatsStream stream) { streams_.push_back(std::move(stream)); }
  void count_sent(std::size_t bytes) {
    ++packets_sent_;
    bytes_sent_ += bytes;
  }
  void count_received(std::size_t bytes) {
    ++packets_received_;
    bytes_received_ += bytes;
  }
  void count_header(std::uint32_t ssrc, std::size_t bytes) { header_bytes_[ssrc] += bytes; }
  // The keyframe requests and NACKs of a compound, by media SSRC.
  void count_requests(const std::vector<RtcpPacket>& packets);

  // The counters and the streams at `now`, with what was sent of each (from `history`) and what the
  // peer reported (from `reports`). The caller adds the transport, its DTLS state and cipher.
  StatsInput input(Instant now, const SendHistory& history, const RemoteReports& reports) const;

 private:
  std::uint64_t bytes_sent_ = 0, bytes_received_ = 0, packets_sent_ = 0, packets_received_ = 0;
  std::vector<StatsStream> streams_;               // what was negotiated; counters filled in on request
  std::map<std::uint32_t, StatsStream> requests_;  // keyframe requests and NACKs by media SSRC
  std::map<std::uint32_t, std::uint64_t> header_bytes_;
};

}  // namespace kilu::rtc
