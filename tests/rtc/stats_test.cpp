/*
 * Tests build_stats, which turns one StatsInput snapshot into a list of entries, each an id plus a
 * sorted JSON object. The input() fixture describes a connected session with a relay candidate
 * pair, two certificates and two streams. Only the video stream has send counters and a receiver
 * report. The tests check that ids are unique, that every field ending in "Id" resolves to another
 * entry, and that timestamps and counters come through. They also check that early snapshots omit
 * the entries and links they cannot fill.
 */
#include "rtc/stats.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kilu::rtc {
namespace {

using namespace std::chrono_literals;

// Video gets H264 at 90000 Hz with mid "0", and audio gets stereo Opus at 48000 Hz with mid "1".
// The track id follows the kind.
StatsStream stream(MediaKind kind, std::uint32_t ssrc, std::uint8_t pt) {
  StatsStream s;
  s.track = {kind, "s", kind == MediaKind::video ? "s-video" : "s-audio", ssrc,
             kind == MediaKind::video ? CodecCapability{"video/H264", 90000, 0, "packetization-mode=1", {}}
                                      : CodecCapability{"audio/opus", 48000, 2, "", {}}};
  s.mid = kind == MediaKind::video ? "0" : "1";
  s.payload_type = pt;
  return s;
}

StatsInput input() {
  StatsInput in;
  // The Instant now and unix_seconds describe the same moment, so other Instants are converted to
  // wall time by their offset from now.
  in.now = Instant{} + 5000s;
  in.unix_seconds = 1765700000.12345;
  in.dtls_state = "connected";
  in.ice_state = "connected";
  in.dtls_role = "client";
  in.srtp_cipher = "AES_CM_128_HMAC_SHA1_80";
  in.local_certificate = StatsCertificate{{"sha-256", Bytes(32, 0xAB)}, Bytes{1, 2, 3}};
  in.remote_certificate = StatsCertificate{{"sha-256", Bytes(32, 0xCD)}, Bytes{4, 5}};
  in.local_candidate = StatsCandidate{
      {"1", 1, "udp", 100, "192.0.2.1", 5000, CandidateType::relay, "10.0.0.1", 6000}, "turn:example.org"};
  in.remote_candidate =
      StatsCandidate{{"r1", 1, "udp", 90, "198.51.100.7", 7000, CandidateType::host, "", 0}, ""};
  auto video = stream(MediaKind::video, 11, 102);
  video.sent = SentStreamCounters{100, 90000, 3, 0, in.now - 10ms};
  // The first field, 64, is an 8-bit loss fraction that the remote entry must report as 64/256 =
  // 0.25. The report arrived 1500 ms before now.
  video.remote = RemoteReceptionReport{64, 5, 0.002, 0.05, 3, in.now - 1500ms};
  video.plis = 2;
  in.streams.push_back(video);
  in.streams.push_back(stream(MediaKind::audio, 22, 111));  // nothing sent or reported yet
  return in;
}

TEST(StatsTest, EntriesLinkTogetherWithTimestampsInSeconds) {
  const auto report = build_stats(input());
  std::map<std::string, SortedJson> byId;
  for (const auto& e : report) {
    EXPECT_EQ(e.value["id"], e.id);
    // Each entry's JSON must repeat its own id, and emplace failing would mean two entries share
    // an id.
    EXPECT_TRUE(byId.emplace(e.id, e.value).second) << "repeated id " << e.id;
  }
  std::multiset<std::string> types;
  for (const auto& [id, v] : byId) {
    types.insert(v["type"].get<std::string>());
    // Seconds since the epoch with millisecond resolution; a report's arrival for remote entries.
    const double expected = v["type"] == "remote-inbound-rtp" ? 1765699998.623 : 1765700000.123;
    EXPECT_DOUBLE_EQ(v["timestamp"].get<double>(), expected) << id;
    for (const auto& [key, value] : v.items()) {
      // Every key such as codecId or remoteId must name an entry that exists in the same report.
      if (key.size() > 2 && key.ends_with("Id")) {
        EXPECT_TRUE(byId.count(value.get<std::string>())) << id << "." << key;
      }
    }
  }
  for (const char* type : {"peer-connection", "transport", "candidate-pair", "local-candidate",
                           "remote-candidate", "media-source", "outbound-rtp"})
    EXPECT_GE(types.count(type), 1u) << type;
  // There is one certificate each for the local and remote side, and one codec per stream since
  // their payload types differ.
  EXPECT_EQ(types.count("certificate"), 2u);
  EXPECT_EQ(types.count("codec"), 2u);
  EXPECT_EQ(types.count("remote-inbound-rtp"), 1u) << "none before the first receiver report";

  const SortedJson* video = nullptr;
  const SortedJson* audio = nullptr;
  for (const auto& [id, v] : byId) {
    // The two outbound entries are told apart by their kind field.
    if (v["type"] == "outbound-rtp") (v["kind"] == "video" ? video : audio) = &byId[id];
  }
  ASSERT_TRUE(video && audio);
  EXPECT_EQ((*video)["packetsSent"], 100);
  EXPECT_EQ((*video)["bytesSent"], 90000);
  EXPECT_EQ((*video)["retransmittedPacketsSent"], 3);
  EXPECT_EQ((*video)["pliCount"], 2);
  EXPECT_EQ(byId[(*video)["codecId"]]["mimeType"], "video/H264");
  EXPECT_EQ(byId[(*video)["codecId"]]["payloadType"], 102);
  const auto& remote = byId[(*video)["remoteId"]];
  // 64/256 gives the 0.25 here, and roundTripTime is the report's 0.05 passed through.
  EXPECT_DOUBLE_EQ(remote["fractionLost"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(remote["roundTripTime"].get<double>(), 0.05);
  // The audio stream has no receiver report and no PLI counter, so those keys are left out rather
  // than set to zero.
  EXPECT_FALSE(audio->contains("remoteId"));
  EXPECT_FALSE(audio->contains("pliCount"));
  EXPECT_EQ((*audio)["packetsSent"], 0);
  EXPECT_EQ(byId[(*audio)["codecId"]]["channels"], 2);

  // The test expects the transport entry under the fixed id "T01".
  const auto& transport = byId["T01"];
  const auto& pair = byId[transport["selectedCandidatePairId"]];
  const auto& local = byId[pair["localCandidateId"]];
  EXPECT_EQ(local["candidateType"], "relay");
  EXPECT_EQ(local["url"], "turn:example.org");
  EXPECT_EQ(local["relatedPort"], 6000);
  EXPECT_EQ(byId[pair["remoteCandidateId"]]["address"], "198.51.100.7");
  // The remote certificate bytes {4, 5} encode in base64 as "BAU=".
  EXPECT_EQ(byId[transport["remoteCertificateId"]]["base64Certificate"], "BAU=");
  EXPECT_EQ(byId[transport["localCertificateId"]]["fingerprintAlgorithm"], "sha-256");
}

// Before ICE has a pair and DTLS a peer: no pair, no candidates, no remote certificate.
TEST(StatsTest, EarlyReportHasNoPair) {
  auto in = input();
  in.local_candidate.reset();
  in.remote_candidate.reset();
  in.remote_certificate.reset();
  // An empty cipher string counts as unknown, so srtpCipher must be absent.
  in.srtp_cipher.clear();
  for (const auto& e : build_stats(in)) {
    EXPECT_NE(e.value["type"], "candidate-pair");
    EXPECT_NE(e.value["type"], "local-candidate");
    if (e.value["type"] == "transport") {
      EXPECT_FALSE(e.value.contains("selectedCandidatePairId"));
      EXPECT_FALSE(e.value.contains("remoteCertificateId"));
      EXPECT_FALSE(e.value.contains("srtpCipher"));
    }
  }
}

}  // namespace
}  // namespace kilu::rtc
