/*
 * Turns one StatsInput snapshot into the webrtc-stats entry list. Each entry call appends a
 * dictionary that already carries id, type and the shared report timestamp, so the order of the
 * calls is the order of the report. Ids are built from the fixed transport id, candidate fields,
 * certificate fingerprints, payload types and SSRCs, so the same object keeps the same id from one
 * report to the next. The peer-connection and transport entries are always present; certificate,
 * candidate-pair, codec and remote entries appear only when their inputs do.
 */
#include "rtc/stats.h"

#include <cmath>

#include "base/crypto.h"

namespace kilu::rtc {

namespace {

constexpr const char* kTransportId = "T01";

// Rounds to whole milliseconds: 12.3456 s becomes 12.346.
double round_ms(double seconds) {
  return std::round(seconds * 1000.0) / 1000.0;
}

// For an SDP fingerprint such as "sha-256 AB:CD", skips the algorithm and its separator, drops the
// colons, and gives "CFABCD".
std::string certificate_id(const StatsCertificate& c) {
  std::string hex = c.fingerprint.to_sdp().substr(c.fingerprint.algorithm.size() + 1);
  std::erase(hex, ':');
  return "CF" + hex;
}

// Foundation 1, address x and port 5000 give "IL1-x-5000" for a local candidate and "IR1-x-5000"
// for a remote one.
std::string candidate_id(const StatsCandidate& c, bool local) {
  return std::string(local ? "IL" : "IR") + c.line.foundation + "-" + c.line.address + "-" +
         std::to_string(c.line.port);
}

}  // namespace

StatsReport build_stats(const StatsInput& in) {
  StatsReport report;
  const double now = round_ms(in.unix_seconds);
  // A monotonic instant on the wall clock of the report.
  auto wall = [&](Instant at) {
    // Steps back from the report's wall time by the monotonic time elapsed since `at`. With
    // unix_seconds 1000.5 and `at` 0.25 s before now, the result is 1000.25.
    return round_ms(in.unix_seconds - std::chrono::duration<double>(in.now - at).count());
  };
  // The returned reference points into the report vector and stays valid only until the next entry
  // call, which may reallocate.
  auto entry = [&](std::string id, const char* type) -> SortedJson& {
    SortedJson v = SortedJson::object();
    v["id"] = id;
    v["type"] = type;
    v["timestamp"] = now;
    report.push_back({std::move(id), std::move(v)});
    return report.back().value;
  };

  auto& pc = entry("P", "peer-connection");
  pc["dataChannelsOpened"] = 0;
  pc["dataChannelsClosed"] = 0;

  // Stays empty unless both candidates of the selected pair are known, which suppresses
  // selectedCandidatePairId and all pair entries.
  std::string pair_id;
  if (in.local_candidate && in.remote_candidate)
    pair_id =
        "CP" + candidate_id(*in.local_candidate, true) + "_" + candidate_id(*in.remote_candidate, false);

  {
    auto& t = entry(kTransportId, "transport");
    t["bytesSent"] = in.bytes_sent;
    t["bytesReceived"] = in.bytes_received;
    t["packetsSent"] = in.packets_sent;
    t["packetsReceived"] = in.packets_received;
    t["dtlsState"] = in.dtls_state;
    t["dtlsRole"] = in.dtls_role;
    t["iceState"] = in.ice_state;
    t["iceRole"] = "controlled";
    if (!in.ice_local_ufrag.empty()) t["iceLocalUsernameFragment"] = in.ice_local_ufrag;
    if (!pair_id.empty()) t["selectedCandidatePairId"] = pair_id;
    if (in.local_certificate) t["localCertificateId"] = certificate_id(*in.local_certificate);
    if (in.remote_certificate) t["remoteCertificateId"] = certificate_id(*in.remote_certificate);
    // The cipher is empty until keys exist, so tlsVersion is reported only after the handshake has
    // produced them.
    if (!in.srtp_cipher.empty()) {
      t["srtpCipher"] = in.srtp_cipher;
      t["tlsVersion"] = "FEFD";  // DTLS 1.2
    }
  }

  // Walks pointers to both optionals so one body handles each certificate; absent ones add no
  // entry.
  for (const auto* c : {&in.local_certificate, &in.remote_certificate}) {
    if (!*c) continue;
    auto& e = entry(certificate_id(**c), "certificate");
    // Unlike the id, the fingerprint value keeps its colons and drops only the algorithm prefix.
    e["fingerprint"] = (*c)->fingerprint.to_sdp().substr((*c)->fingerprint.algorithm.size() + 1);
    e["fingerprintAlgorithm"] = (*c)->fingerprint.algorithm;
    e["base64Certificate"] = base64_encode((*c)->der);
  }

  if (!pair_id.empty()) {
    auto& p = entry(pair_id, "candidate-pair");
    p["transportId"] = kTransportId;
    p["localCandidateId"] = candidate_id(*in.local_candidate, true);
    p["remoteCandidateId"] = candidate_id(*in.remote_candidate, false);
    p["state"] = "succeeded";
    p["nominated"] = true;
    p["bytesSent"] = in.bytes_sent;
    p["bytesReceived"] = in.bytes_received;
    p["packetsSent"] = in.packets_sent;
    p["packetsReceived"] = in.packets_received;
    // Both candidates share one body; `local` selects the candidate, id prefix and type.
    for (bool local : {true, false}) {
      const StatsCandidate& c = local ? *in.local_candidate : *in.remote_candidate;
      auto& e = entry(candidate_id(c, local), local ? "local-candidate" : "remote-candidate");
      e["transportId"] = kTransportId;
      e["address"] = c.line.address;
      e["port"] = c.line.port;
      e["protocol"] = c.line.transport;
      e["candidateType"] = to_string(c.line.type);
      e["priority"] = c.line.priority;
      e["foundation"] = c.line.foundation;
      // Related address and port appear only for local, non-host candidates that have a related
      // address.
      if (local && c.line.type != CandidateType::host && !c.line.related_address.empty()) {
        e["relatedAddress"] = c.line.related_address;
        e["relatedPort"] = c.line.related_port;
      }
      if (local && !in.ice_local_ufrag.empty()) e["usernameFragment"] = in.ice_local_ufrag;
      if (!c.url.empty()) e["url"] = c.url;
    }
  }

  for (const auto& s : in.streams) {
    const bool video = s.track.kind == MediaKind::video;
    const std::string letter = video ? "V" : "A";
    const std::string ssrc = std::to_string(s.track.ssrc);
    const std::string codec_id = std::string("CI") + kTransportId + "_" + std::to_string(s.payload_type);
    const std::string source_id = "S" + letter + ssrc;
    const std::string outbound_id = std::string("OT") + kTransportId + letter + ssrc;
    const std::string remote_id = std::string("RI") + kTransportId + letter + ssrc;

    // Linear scan of the entries so far: streams sharing a payload type share one codec entry, and
    // the first such stream's codec fields win.
    bool codec_listed = false;
    for (const auto& e : report) codec_listed |= e.id == codec_id;
    if (!codec_listed) {
      auto& c = entry(codec_id, "codec");
      c["transportId"] = kTransportId;
      c["payloadType"] = s.payload_type;
      c["mimeType"] = s.track.codec.mime_type;
      c["clockRate"] = s.track.codec.clock_rate;
      // A codec with 0 channels is reported as mono.
      if (!video) c["channels"] = s.track.codec.channels ? s.track.codec.channels : 1;
      if (!s.track.codec.fmtp.empty()) c["sdpFmtpLine"] = s.track.codec.fmtp;
    }

    auto& source = entry(source_id, "media-source");
    source["kind"] = media_kind_text(s.track.kind);
    source["trackIdentifier"] = s.track.track_id;

    auto& out = entry(outbound_id, "outbound-rtp");
    out["ssrc"] = s.track.ssrc;
    out["kind"] = media_kind_text(s.track.kind);
    out["mid"] = s.mid;
    out["transportId"] = kTransportId;
    out["codecId"] = codec_id;
    out["mediaSourceId"] = source_id;
    out["active"] = true;
    // Without counters (no packet sent yet) the sent totals read 0.
    out["packetsSent"] = s.sent ? s.sent->packets : 0;
    out["bytesSent"] = s.sent ? s.sent->payload_octets : 0;
    out["headerBytesSent"] = s.header_bytes;
    out["retransmittedPacketsSent"] = s.sent ? s.sent->retransmitted_packets : 0;
    out["nackCount"] = s.nacks;
    if (video) {
      out["pliCount"] = s.plis;
      out["firCount"] = s.firs;
    }
    // Without a receiver report the stream gets no remoteId and no remote-inbound-rtp entry.
    if (!s.remote) continue;
    // Set before the remote entry is added, because adding it may invalidate the `out` reference.
    out["remoteId"] = remote_id;
    auto& r = entry(remote_id, "remote-inbound-rtp");
    // Replaces the shared report timestamp with the wall time at which the report arrived.
    r["timestamp"] = wall(s.remote->received_at);  // when the report arrived
    r["ssrc"] = s.track.ssrc;
    r["kind"] = media_kind_text(s.track.kind);
    r["transportId"] = kTransportId;
    r["codecId"] = codec_id;
    r["localId"] = outbound_id;
    r["packetsLost"] = s.remote->packets_lost;
    // The wire value is an 8-bit fraction of 256, so 64 becomes 0.25.
    r["fractionLost"] = s.remote->fraction_lost / 256.0;
    r["jitter"] = s.remote->jitter_seconds;
    r["reportsReceived"] = s.remote->reports_received;
    if (s.remote->round_trip_seconds) r["roundTripTime"] = *s.remote->round_trip_seconds;
  }
  return report;
}

}  // namespace kilu::rtc
