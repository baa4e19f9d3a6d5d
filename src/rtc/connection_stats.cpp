/*
 * Counts the keyframe requests and NACKs of RTCP compounds by media SSRC and builds a StatsInput
 * snapshot from the counters, the negotiated streams, the send history and the remote reports.
 */
#include "rtc/connection_stats.h"

namespace kilu::rtc {

void ConnectionStats::count_requests(const std::vector<RtcpPacket>& packets) {
  for (const auto& p : packets) {
    // One NACK packet counts once however many numbers it lists; a FIR counts once per entry's
    // SSRC.
    if (const auto* n = std::get_if<Nack>(&p)) ++requests_[n->media_ssrc].nacks;
    if (const auto* pli = std::get_if<PictureLossIndication>(&p)) ++requests_[pli->media_ssrc].plis;
    if (const auto* fir = std::get_if<FullIntraRequest>(&p))
      for (const auto& e : fir->entries) ++requests_[e.ssrc].firs;
  }
  if (requests_.size() > 64) requests_.clear();  // only our few SSRCs matter
}

StatsInput ConnectionStats::input(Instant now, const SendHistory& history,
                                  const RemoteReports& reports) const {
  StatsInput in;
  in.now = now;
  // Moves `now`, a steady-clock instant, onto the wall clock: an instant 2 s old becomes the
  // system time minus 2 s.
  const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - now);
  in.unix_seconds = std::chrono::duration<double>(wall.time_since_epoch()).count();
  in.bytes_sent = bytes_sent_;
  in.bytes_received = bytes_received_;
  in.packets_sent = packets_sent_;
  in.packets_received = packets_received_;
  // Each stream is copied, so the stored ones keep their negotiated fields; a counter stays at its
  // default where no source has an entry.
  for (StatsStream s : streams_) {
    const std::uint32_t ssrc = s.track.ssrc;
    if (const auto* c = history.counters(ssrc)) s.sent = *c;
    if (auto r = reports.find(ssrc); r != reports.end()) s.remote = r->second;
    if (auto q = requests_.find(ssrc); q != requests_.end()) {
      s.nacks = q->second.nacks;
      s.plis = q->second.plis;
      s.firs = q->second.firs;
    }
    if (auto h = header_bytes_.find(ssrc); h != header_bytes_.end()) s.header_bytes = h->second;
    in.streams.push_back(std::move(s));
  }
  return in;
}

}  // namespace kilu::rtc
