/*
 * Checks build_peer_stats, which takes a WebRTC stats report, the native codec kind, an outgoing
 * bitrate, optional encoder stats and the current instant, and returns a map of entries sorted by
 * id. The report() and encoder() fixtures give one fixed report and one software encoder snapshot.
 * The fixed now makes the encoder freshness checks depend only on the offsets subtracted from it.
 * The tests cover which entries are kept, the added codec entry, the bitrate and codec rewrites,
 * the seconds-to-milliseconds rule for timestamps, and the encoder figures written onto the video
 * outbound-rtp entry.
 */
#include "media/peer_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kilu::media {
namespace {

using namespace std::chrono_literals;

// A fixed build time; the freshness test places the encoder's update 800 ms and 801 ms before it.
const rtc::Instant now = rtc::Instant{} + 1000s;

// Writes the id into the body as well, so each value carries its own id the way report entries do.
rtc::StatsEntry entry(std::string id, SortedJson value) {
  value["id"] = id;
  return {std::move(id), std::move(value)};
}

// Eight entries. The certificate CERT1 and the media-source MS are the kinds the first test
// expects to be left out. CP's bitrate of 1 is expected to be overwritten, and RO mixes a
// seconds-sized remoteTimestamp with a small timestamp.
rtc::StatsReport report() {
  return {
      entry("PC", {{"type", "peer-connection"}, {"timestamp", 1765000000.123}}),
      entry("T", {{"type", "transport"}, {"timestamp", 1765000000.5}, {"localCertificateId", "CERT1"}}),
      entry("CERT1", {{"type", "certificate"}, {"timestamp", 1765000000.5}}),
      entry("MS", {{"type", "media-source"}, {"kind", "video"}}),
      entry("CP", {{"type", "candidate-pair"}, {"timestamp", 1765000000.5}, {"availableOutgoingBitrate", 1}}),
      entry("OV",
            {{"type", "outbound-rtp"}, {"kind", "video"}, {"codecId", "C102"}, {"timestamp", 1765000000.5}}),
      entry("OA",
            {{"type", "outbound-rtp"}, {"kind", "audio"}, {"codecId", "C111"}, {"timestamp", 1765000000.5}}),
      entry("RO", {{"type", "remote-outbound-rtp"}, {"remoteTimestamp", 1765000000.25}, {"timestamp", 5}}),
  };
}

// A software encoder snapshot at 1920 by 1080; the tests vary only updated_at, the hardware flag,
// the name and encode_seconds.
capture::EncoderStats encoder(rtc::Instant updated_at) {
  capture::EncoderStats stats;
  stats.updated_at = updated_at;
  stats.implementation = "libx264";
  stats.hardware = false;
  stats.width = 1920;
  stats.height = 1080;
  stats.frames_encoded = 300;
  stats.encode_seconds = 1.5;
  stats.frames_per_second = 59.5;
  return stats;
}

TEST(PeerStats, CopiesTheTransportAndRtpKindsAndAddsTheNativeCodec) {
  const auto stats = build_peer_stats(report(), capture::CodecKind::av1, 4e6, std::nullopt, now);
  ASSERT_TRUE(stats);
  std::vector<std::string> ids;
  for (const auto& [id, value] : stats->items()) ids.push_back(id);
  // Ids come out in sorted order, with CERT1 and MS gone and the native codec entry added.
  EXPECT_EQ(ids, (std::vector<std::string>{"CP", "OA", "OV", "PC", "RO", "T", "native-video/AV1"}));
  EXPECT_EQ(
      (*stats)["native-video/AV1"],
      (SortedJson{
          {"clockRate", 90000}, {"id", "native-video/AV1"}, {"mimeType", "video/AV1"}, {"type", "codec"}}));
  EXPECT_EQ((*stats)["T"]["localCertificateId"], "CERT1");  // ids of left-out entries stay
  EXPECT_EQ((*stats)["CP"]["availableOutgoingBitrate"], 4e6);
  EXPECT_EQ((*stats)["OV"]["codecId"], "native-video/AV1");
  EXPECT_FALSE((*stats)["OV"].contains("frameWidth"));  // no encoder entry yet
  EXPECT_EQ((*stats)["OA"]["codecId"], "C111");
  // 1765000000.123 s times 1000 gives 1765000000123 ms; it is compared as a double since .123 is
  // not exact in binary.
  EXPECT_DOUBLE_EQ((*stats)["PC"]["timestamp"].get<double>(), 1765000000123.0);
  EXPECT_EQ((*stats)["RO"]["remoteTimestamp"], 1765000000.25);
  // Only timestamp is converted, and 5 is too small to be read as seconds.
  EXPECT_EQ((*stats)["RO"]["timestamp"], 5);

  // A report without a video stream still carries the native entry; a later id replaces an earlier.
  const auto bare =
      build_peer_stats({entry("X", {{"type", "codec"}, {"n", 1}}), entry("X", {{"type", "codec"}, {"n", 2}})},
                       capture::CodecKind::h264, std::numeric_limits<double>::infinity(), std::nullopt, now);
  // With no candidate-pair entry the infinite bitrate is not written anywhere, and of the two X
  // entries the second one wins.
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["X"]["n"], 2);
  EXPECT_TRUE(bare->contains("native-video/H264"));
}

// Values from 100000000 up to 999999999999 are taken as seconds and multiplied by 1000; 99999999,
// 1000000000000 and a string stay as they are.
TEST(PeerStats, TimestampsInSecondsBecomeMilliseconds) {
  struct Case {
    SortedJson in;
    SortedJson out;
  };
  const std::vector<Case> cases = {
      {99999999, 99999999},           {100000000, 100000000000.0},  {999999999999, 999999999999000.0},
      {1000000000000, 1000000000000}, {"1765000000", "1765000000"},
  };
  for (const auto& c : cases) {
    const auto stats = build_peer_stats({entry("T", {{"type", "transport"}, {"timestamp", c.in}})},
                                        capture::CodecKind::h264, 1e6, std::nullopt, now);
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["T"]["timestamp"], c.out) << c.in;
  }
}

TEST(PeerStats, EncoderFiguresOnTheVideoStream) {
  // A NaN bitrate, and encoder stats updated 800 ms before now, which still count as fresh.
  auto fresh = build_peer_stats(report(), capture::CodecKind::h264, std::nan(""), encoder(now - 800ms), now);
  ASSERT_TRUE(fresh);
  const auto& video = (*fresh)["OV"];
  EXPECT_EQ(video["codecId"], "native-video/H264");
  EXPECT_EQ(video["frameWidth"], 1920);
  EXPECT_EQ(video["frameHeight"], 1080);
  EXPECT_EQ(video["framesEncoded"], 300);
  EXPECT_EQ(video["framesPerSecond"], 59.5);
  EXPECT_EQ(video["totalEncodeTime"], 1.5);
  EXPECT_EQ(video["encoderImplementation"], "libx264");
  EXPECT_EQ(video["powerEfficientEncoder"], false);  // the hardware flag, not the name
  // The NaN bitrate is written as null.
  EXPECT_TRUE((*fresh)["CP"]["availableOutgoingBitrate"].is_null());
  EXPECT_FALSE((*fresh)["OA"].contains("frameWidth"));

  // 801 ms is past the freshness limit. The stale encoder's frame rate is written as 0, while its
  // other fields, such as the hardware flag, are still copied.
  auto hardware = encoder(now - 801ms);
  hardware.hardware = true;
  hardware.implementation = "h264_vaapi";
  hardware.encode_seconds = std::numeric_limits<double>::infinity();
  const auto stale = build_peer_stats(report(), capture::CodecKind::h264, 1e6, hardware, now);
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["OV"]["framesPerSecond"], 0);
  // An infinite encode time becomes null rather than a JSON number.
  EXPECT_TRUE((*stale)["OV"]["totalEncodeTime"].is_null());
  EXPECT_EQ((*stale)["OV"]["powerEfficientEncoder"], true);
}

}  // namespace
}  // namespace kilu::media
