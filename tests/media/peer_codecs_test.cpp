/*
 * Tests the SDP helpers that choose a video codec and look up payload types, the fixed codec
 * parameter tables, and how peer SSRCs come from a 16-byte id. The SDP tests are tables of cases.
 * Each case builds its text with offer(), which puts a fixed session header in front of an
 * optional audio section and then the video section. Each result is checked with the case index in
 * the failure message, so a failing row can be found.
 */
#include "media/peer_codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kilu::media {
namespace {

const std::vector<CodecKind> kBoth = {CodecKind::h264, CodecKind::av1};
const std::vector<CodecKind> kH264 = {CodecKind::h264};
const std::vector<CodecKind> kAv1 = {CodecKind::av1};

// Audio comes before video, so the cases also show that the video section is found when it is not
// the first section.
std::string offer(std::string video_section, std::string audio_section = "") {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + audio_section + video_section;
}

// Payload type 111 (opus) comes second, after red at 63, so the lookup has to pass over an earlier
// rtpmap line.
const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=rtpmap:63 red/48000/2\r\na=rtpmap:111 opus/48000/2\r\n";

// Among the allowed codecs, the one listed first in the m= line wins. With vp8_first and kBoth,
// VP8 comes first but is not allowed, so H264 at 102 is chosen over AV1 at 45.
TEST(ChooseVideoCodec, TheOffersOrderAmongAllowedCodecs) {
  const std::string vp8_first = offer(
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102 45\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
      "a=rtpmap:45 AV1/90000\r\n",
      kAudio);
  const std::string av1_first =
      offer("m=video 9 UDP/TLS/RTP/SAVPF 45 102\r\na=rtpmap:45 AV1/90000\r\na=rtpmap:102 H264/90000\r\n");
  struct Case {
    std::string sdp;
    std::vector<CodecKind> allowed;
    // std::nullopt means that no allowed codec was found in the first video section.
    std::optional<CodecKind> want;
  };
  const std::vector<Case> cases = {
      {vp8_first, kBoth, CodecKind::h264},
      {vp8_first, kAv1, CodecKind::av1},
      {av1_first, kBoth, CodecKind::av1},
      {av1_first, kH264, CodecKind::h264},
      {offer("m=video 9 UDP/TLS/RTP/SAVPF 45\r\na=rtpmap:45 AV1/90000\r\n"), kH264, std::nullopt},
      // lower case and a carriage return still match
      {offer("m=video 9 RTP/AVP 97\na=rtpmap:97 h264/90000\r\n"), kH264, CodecKind::h264},
      // a third field after the clock rate no longer ends in it
      {offer("m=video 9 RTP/AVP 97\na=rtpmap:97 H264/90000/1\n"), kH264, std::nullopt},
      // a payload type that is listed but has no rtpmap is passed over; one not listed is ignored
      {offer("m=video 9 RTP/AVP 98 97\na=rtpmap:99 H264/90000\na=rtpmap:97 H264/90000\n"), kH264,
       CodecKind::h264},
      {offer("m=video 9 RTP/AVP 98\na=rtpmap:99 H264/90000\n"), kH264, std::nullopt},
      // the first rtpmap of a payload type counts
      {offer("m=video 9 RTP/AVP 97\na=rtpmap:97 VP9/90000\na=rtpmap:97 H264/90000\n"), kH264, std::nullopt},
      // only the first video section is read
      {offer("m=video 9 RTP/AVP 96\na=rtpmap:96 VP8/90000\r\nm=video 9 RTP/AVP 97\na=rtpmap:97 H264/90000\n"),
       kBoth, std::nullopt},
      {offer("", kAudio), kBoth, std::nullopt},
      {"", kBoth, std::nullopt},
      // "videox" is not a video section
      {offer("m=videox 9 RTP/AVP 97\na=rtpmap:97 H264/90000\n"), kBoth, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(choose_video_codec(cases[i].sdp, cases[i].allowed), cases[i].want) << "case " << i;
  }
}

// The name is matched without regard to case but at its full length. The payload type has to fit
// in a uint8_t, so "+45" and "045" give 45, while 300 gives nothing.
TEST(FindPayloadType, NameOfTheFirstSectionOfTheKind) {
  const std::string answer = offer("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n", kAudio);
  struct Case {
    std::string sdp;
    const char* media;
    const char* name;
    // The found payload type, or std::nullopt when the first section of that media has no rtpmap
    // with the name.
    std::optional<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {answer, "video", "H264", 102},
      {answer, "video", "h264", 102},
      {answer, "audio", "opus", 111},
      {answer, "audio", "OPUS", 111},
      {answer, "video", "AV1", std::nullopt},
      {answer, "video", "H26", std::nullopt},  // same prefix, other length
      {offer("m=video 9 RTP/AVP +45\na=rtpmap:+45 AV1/90000\n"), "video", "AV1", 45},
      {offer("m=video 9 RTP/AVP 045\na=rtpmap:045 AV1/90000\n"), "video", "AV1", 45},
      // a matching payload type that does not parse ends the search
      {offer("m=video 9 RTP/AVP 300 45\na=rtpmap:300 AV1/90000\na=rtpmap:45 AV1/90000\n"), "video", "AV1",
       std::nullopt},
      {offer("m=video 9 RTP/AVP x\na=rtpmap:x AV1/90000\n"), "video", "AV1", std::nullopt},
      // no "/": the name runs to the line's end
      {offer("m=video 9 RTP/AVP 45\na=rtpmap:45 AV1\n"), "video", "AV1", 45},
      {offer("m=video 9 RTP/AVP 45\na=rtpmap:45 AV1\r\n"), "video", "AV1", std::nullopt},
      {offer("m=video 9 RTP/AVP 102\na=rtpmap:102 H264/90000\n"), "audio", "opus", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(find_payload_type(cases[i].sdp, cases[i].media, cases[i].name), cases[i].want) << "case " << i;
  }
}

// 20000 listed payload types "1" and 20000 rtpmap lines for type 2. No listed type ever has a map,
// so every lookup misses and the whole input is scanned, which only finishes fast if the scan is
// linear.
TEST(SdpScans, LinearOnHostileOffers) {
  // Many payload types and many rtpmap lines in one section: a quadratic scan would take minutes.
  std::string line = "m=video 9 RTP/AVP";
  std::string maps;
  for (int i = 0; i < 20000; ++i) {
    line += " 1";
    maps += "a=rtpmap:2 VP8/90000\n";
  }
  // The text has no session lines other than v=0, so the scans cannot depend on that header.
  const std::string sdp = "v=0\n" + line + "\n" + maps;
  EXPECT_EQ(choose_video_codec(sdp, kBoth), std::nullopt);
  EXPECT_EQ(find_payload_type(sdp, "video", "H264"), std::nullopt);
}

// These values are fixed, and the payload types checked at the end (102, 45) are the ones the
// offers above use.
TEST(CodecParameters, FixedTable) {
  const auto h264 = video_codec_parameters(CodecKind::h264);
  EXPECT_EQ(h264.mime_type, "video/H264");
  EXPECT_EQ(h264.clock_rate, 90000u);
  EXPECT_EQ(h264.channels, 0);
  EXPECT_EQ(h264.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h264.feedback, (std::vector<std::string>{"nack", "nack pli", "ccm fir"}));
  const auto av1 = video_codec_parameters(CodecKind::av1);
  EXPECT_EQ(av1.mime_type, "video/AV1");
  EXPECT_EQ(av1.fmtp, "profile=0");
  EXPECT_EQ(av1.feedback, h264.feedback);
  const auto opus = opus_parameters();
  EXPECT_EQ(opus.mime_type, "audio/opus");
  EXPECT_EQ(opus.clock_rate, 48000u);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.fmtp, "minptime=10;useinbandfec=1;stereo=1");
  EXPECT_TRUE(opus.feedback.empty());
  EXPECT_EQ(video_payload_type(CodecKind::h264), 102);
  EXPECT_EQ(video_payload_type(CodecKind::av1), 45);
}

// The cases show the first four id bytes read big-endian as the video SSRC, with audio one above
// it, and zero never used: 0 becomes video 1 and audio 2, and 0xffffffff + 1 wraps to 0 and
// becomes 1.
TEST(PeerSsrcs, FirstWordOfTheIdWithoutZero) {
  auto id = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    std::array<std::uint8_t, 16> bytes{};
    // The other bytes are nonzero, so the cases show that only the first four bytes count.
    bytes.fill(0x5a);
    bytes[0] = a, bytes[1] = b, bytes[2] = c, bytes[3] = d;
    return bytes;
  };
  EXPECT_EQ(peer_ssrcs(id(0, 0, 0, 0)), (PeerSsrcs{1, 2}));
  EXPECT_EQ(peer_ssrcs(id(0xff, 0xff, 0xff, 0xff)), (PeerSsrcs{0xffffffff, 1}));
  EXPECT_EQ(peer_ssrcs(id(0x12, 0x34, 0x56, 0x78)), (PeerSsrcs{0x12345678, 0x12345679}));
  // new_peer_ssrcs can fail, so its result is checked before the two values are compared.
  const auto fresh = new_peer_ssrcs();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->video, 0u);
  EXPECT_NE(fresh->audio, 0u);
  EXPECT_NE(fresh->video, fresh->audio);
}

}  // namespace
}  // namespace kilu::media
