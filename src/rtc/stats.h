// Statistics of one peer connection in the W3C format (webrtc-stats): what the connection knows
// about its transport, candidates, certificates, codecs and sent streams, as a list of entries,
// each an id with one statistics dictionary. Timestamps are seconds since the Unix epoch, with
// millisecond resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "rtc/candidate.h"
#include "rtc/default_interceptors.h"
#include "rtc/description.h"
#include "rtc/send_history.h"

namespace kilu::rtc {

struct StatsEntry {
  std::string id;
  SortedJson value;  // the dictionary, "id", "type" and "timestamp" included
};
using StatsReport = std::vector<StatsEntry>;

struct StatsCertificate {
  Fingerprint fingerprint;  // SHA-256
  Bytes der;
};

struct StatsCandidate {
  CandidateLine line;
  std::string url;  // the STUN or TURN server a local candidate came from
};

// One sent stream: its track, what the answer negotiated, and what happened to it.
struct StatsStream {
  LocalTrackInfo track;
  std::string mid;
  std::uint8_t payload_type = 0;
  std::optional<SentStreamCounters> sent;       // none before the first packet
  std::optional<RemoteReceptionReport> remote;  // none before the first receiver report
  std::uint64_t nacks = 0, plis = 0, firs = 0;  // requests received for it
  std::uint64_t header_bytes = 0;               // RTP header bytes sent
};

// What the connection hands the report builder, taken at one instant on its strand.
struct StatsInput {
  Instant now{};            // the monotonic instant of the report
  double unix_seconds = 0;  // the same instant on the wall clock
  std::string dtls_state;   // "new", "connecting", "connected", "closed", "failed"
  std::string ice_state;    // RTCIceTransportState
  std::string dtls_role;    // "client", "server" or "unknown"
  std::string srtp_cipher;  // empty before the keys are there
  std::string ice_local_ufrag;
  std::uint64_t bytes_sent = 0, bytes_received = 0, packets_sent = 0, packets_received = 0;
  std::optional<StatsCertificate> local_certificate, remote_certificate;
  std::optional<StatsCandidate> local_candidate, remote_candidate;  // the selected pair
  std::vector<StatsStream> streams;
};

// Entries in a fixed order: peer-connection, transport, certificates, candidate pair and its
// candidates, then for each stream its codec, media source, outbound-rtp and remote-inbound-rtp.
StatsReport build_stats(const StatsInput& input);

}  // namespace kilu::rtc
