/*
 * Tests parsing of SDP descriptions, building of answers to them, and matching of offered codecs
 * against the codecs the program can send. Offers come from fixture files, sometimes edited as
 * text first. parse_description turns the text into a description or an error with a message.
 * build_answer takes a parsed offer and the AnswerParameters made by params() from helper-built
 * tracks, and returns the answer's SDP text, its tracks and the local DTLS role. section() cuts
 * single m= sections out of the answer text so that each check looks only at its own section.
 */
#include "rtc/description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kilu::rtc {
namespace {

// Needs KILU_SOURCE_DIR set to the source tree, since the fixtures are read from
// tests/rtc/fixtures below it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(std::getenv("KILU_SOURCE_DIR")) + "/tests/rtc/fixtures/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields are, in order: MIME type, clock rate, channels (0 for video), fmtp and feedback. The
// fmtp is what codec_matches compares against an offered H264 entry.
CodecCapability h264() {
  return {"video/H264",
          90000,
          0,
          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          {"nack", "nack pli", "ccm fir"}};
}
// Profile 0 matches an offered AV1 with profile=0 or with no fmtp at all, but not one with
// profile=1.
CodecCapability av1() {
  return {"video/AV1", 90000, 0, "profile=0", {"nack", "nack pli", "ccm fir"}};
}
// Two channels at 48000 Hz, so an offered opus with one channel or with 44100 Hz does not match.
CodecCapability opus() {
  return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}};
}

// The 32 bytes fit a sha-256 fingerprint. The cname reappears in the answer's a=ssrc lines, and
// the mid extension is expected back as a=extmap:9.
AnswerParameters params(std::vector<LocalTrackInfo> tracks) {
  AnswerParameters p;
  p.session_id = 42;
  p.ice_ufrag = "abcd";
  p.ice_pwd = "0123456789abcdefghijkl";
  p.fingerprint = {"sha-256", Bytes(32, 0xAB)};
  p.cname = "cname1";
  p.tracks = std::move(tracks);
  p.header_extensions = {"urn:ietf:params:rtp-hdrext:sdes:mid"};
  return p;
}

// The stream and track ids become the answer's a=msid line, and the SSRC its a=ssrc line (1111
// unless one is given).
LocalTrackInfo video(CodecCapability c, std::uint32_t ssrc = 1111) {
  return {MediaKind::video, "s1", "s1-video", ssrc, std::move(c)};
}
LocalTrackInfo audio(std::uint32_t ssrc = 2222) {
  return {MediaKind::audio, "s1", "s1-audio", ssrc, opus()};
}

// The m= section of the answer that starts with this kind, as text.
std::string section(const std::string& sdp, std::size_t index) {
  // Section i begins at the (i+1)-th CRLF that is followed by "m=". For index 1 the loop runs
  // twice. The search starts at at+1 because the text opens with v=, not m=.
  std::size_t at = 0;
  for (std::size_t i = 0; i <= index; ++i) at = sdp.find("\r\nm=", at + 1);
  const auto end = sdp.find("\r\nm=", at + 1);
  // The substring skips the leading CRLF. The last section runs to the end of the text.
  return sdp.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

TEST(DescriptionTest, ParsesARealChromiumOffer) {
  auto d = parse_description(fixture("chromium-recvonly-video-audio.sdp"), DescriptionType::offer);
  ASSERT_TRUE(d) << d.message();
  ASSERT_EQ(d->media.size(), 2u);
  ASSERT_EQ(d->bundle_groups.size(), 1u);
  EXPECT_EQ(d->bundle_groups[0], (std::vector<std::string>{"0", "1"}));
  const auto& v = d->media[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.direction, Direction::recv_only);
  EXPECT_TRUE(v.rtcp_mux);
  EXPECT_TRUE(v.rtcp_rsize);
  EXPECT_EQ(v.setup, SetupRole::actpass);
  ASSERT_EQ(v.fingerprints.size(), 1u);
  EXPECT_EQ(v.fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(v.fingerprints[0].digest.size(), 32u);
  EXPECT_FALSE(v.ice_ufrag.empty());
  // codec() looks up by payload type. The null check guards the dereferences below it.
  const RtpCodec* c = v.codec(108);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "H264");
  EXPECT_EQ(c->clock_rate, 90000u);
  EXPECT_NE(c->fmtp.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_EQ(c->feedback.size(), 5u);
  bool has_mid_ext = false;
  for (const auto& e : v.extensions) has_mid_ext |= e.uri == "urn:ietf:params:rtp-hdrext:sdes:mid";
  EXPECT_TRUE(has_mid_ext);
  EXPECT_EQ(d->media[1].codec(111)->channels, 2);
}

// For each video codec, the answer must reuse the payload type the offer gave that codec, rather
// than one of its own.
TEST(DescriptionTest, AnswerFollowsTheOffersPayloadTypes) {
  struct Case {
    const char* name;
    CodecCapability video_codec;
    const char* video_rtpmap;
    std::uint8_t payload_type;
  } cases[] = {
      // Chromium puts constrained baseline 42e01f, packetization mode 1, at 108, not at 102.
      {"h264", h264(), "a=rtpmap:108 H264/90000", 108},
      {"av1", av1(), "a=rtpmap:45 AV1/90000", 45},
  };
  const auto offer = parse_description(fixture("chromium-recvonly-video-audio.sdp"), DescriptionType::offer);
  ASSERT_TRUE(offer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = build_answer(*offer, params({video(c.video_codec), audio()}));
    ASSERT_TRUE(answer) << answer.message();
    const std::string v = section(answer->sdp, 0);
    const std::string a = section(answer->sdp, 1);
    EXPECT_NE(v.find(c.video_rtpmap), std::string::npos) << v;
    // A second a=rtpmap after the expected one would mean more than one codec was answered in the
    // video section.
    EXPECT_EQ(v.find("a=rtpmap:", v.find(c.video_rtpmap) + 1), std::string::npos) << "one codec only";
    EXPECT_NE(v.find("a=sendonly"), std::string::npos);
    EXPECT_NE(v.find("a=setup:active"), std::string::npos);
    EXPECT_NE(v.find("a=ssrc:1111 cname:cname1"), std::string::npos);
    EXPECT_NE(v.find("a=msid:s1 s1-video"), std::string::npos);
    EXPECT_NE(v.find("a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos);
    EXPECT_EQ(v.find("transport-cc"), std::string::npos) << "only feedback we handle";
    EXPECT_NE(a.find("a=rtpmap:111 opus/48000/2"), std::string::npos);
    EXPECT_NE(answer->sdp.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    ASSERT_EQ(answer->tracks.size(), 2u);
    EXPECT_EQ(answer->tracks[0].payload_type, c.payload_type);
    // The feedback answered is the capability's three entries, not the five the offer lists for
    // H264.
    EXPECT_EQ(answer->tracks[0].feedback, (std::vector<std::string>{"nack", "nack pli", "ccm fir"}));
    // The offer says actpass, so the answer takes active.
    EXPECT_EQ(answer->local_role, SetupRole::active);
    // The answer is itself a valid description.
    auto reparsed = parse_description(answer->sdp, DescriptionType::answer);
    ASSERT_TRUE(reparsed) << reparsed.message();
    EXPECT_EQ(reparsed->media[0].codecs.size(), 1u);
  }
}

// The offer has an audio section and two video sections. Only one video track is given, so each
// section ends up sendonly, inactive or rejected.
TEST(DescriptionTest, SectionsWithoutTrackOrCodecAreInactiveOrRejected) {
  const auto offer =
      parse_description(fixture("chromium-recvonly-audio-video-video.sdp"), DescriptionType::offer);
  ASSERT_TRUE(offer);
  // Video only (a session without audio): the audio section is rejected; the second video
  // section has no track and stays in the bundle, inactive.
  auto answer = build_answer(*offer, params({video(h264())}));
  ASSERT_TRUE(answer) << answer.message();
  // rfind(..., 0) == 0 tests that the section starts with this text: the rejected audio section
  // has port 0.
  EXPECT_EQ(section(answer->sdp, 0).rfind("m=audio 0 ", 0), 0u);
  // The rejected mid 0 leaves the bundle group, while the inactive mid 2 stays in it.
  EXPECT_NE(answer->sdp.find("a=group:BUNDLE 1 2\r\n"), std::string::npos);
  EXPECT_NE(section(answer->sdp, 1).find("a=sendonly"), std::string::npos);
  EXPECT_NE(section(answer->sdp, 2).find("a=inactive"), std::string::npos);
  ASSERT_EQ(answer->tracks.size(), 1u);
  EXPECT_EQ(answer->tracks[0].mid, "1");

  // A section whose codecs we cannot send is rejected with port 0 and leaves the bundle.
  std::string text = fixture("chromium-recvonly-video-audio.sdp");
  auto h264_offer = parse_description(text, DescriptionType::offer);
  // The offer has no H265, so this capability matches nothing and the video section is rejected.
  CodecCapability h265_only{"video/H265", 90000, 0, "", {}};
  auto rejected = build_answer(*h264_offer, params({video(h265_only), audio()}));
  ASSERT_TRUE(rejected) << rejected.message();
  // The rejected m= line keeps the offered payload types and the mid, and the bundle group is left
  // with only the audio section.
  EXPECT_EQ(section(rejected->sdp, 0).rfind("m=video 0 UDP/TLS/RTP/SAVPF 96 97", 0), 0u);
  EXPECT_NE(section(rejected->sdp, 0).find("a=mid:0"), std::string::npos);
  EXPECT_NE(rejected->sdp.find("a=group:BUNDLE 1\r\n"), std::string::npos);
}

TEST(DescriptionTest, SetupRoleFollowsTheOffer) {
  const std::string base = fixture("chromium-recvonly-video-audio.sdp");
  struct Case {
    const char* offered;
    std::optional<SetupRole> ours;  // none: refused
  } cases[] = {{"actpass", SetupRole::active},
               {"active", SetupRole::passive},
               {"passive", SetupRole::active},
               {"holdconn", std::nullopt}};
  for (const auto& c : cases) {
    std::string text = base;
    // "a=setup:actpass" is 15 characters. Each occurrence is replaced, and the search goes on one
    // character past it.
    for (std::size_t at = 0; (at = text.find("a=setup:actpass", at)) != std::string::npos; ++at)
      text.replace(at, 15, std::string("a=setup:") + c.offered);
    auto offer = parse_description(text, DescriptionType::offer);
    ASSERT_TRUE(offer);
    auto answer = build_answer(*offer, params({video(h264())}));
    // The answer must succeed exactly when a role is expected; holdconn is refused.
    ASSERT_EQ(answer.ok(), c.ours.has_value()) << c.offered;
    if (answer) {
      EXPECT_EQ(answer->local_role, *c.ours) << c.offered;
    }
  }
}

TEST(DescriptionTest, CodecMatchingLooksAtTheParameters) {
  struct Case {
    RtpCodec offered;
    CodecCapability ours;
    bool match;
  } cases[] = {
      {{108, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, h264(), true},
      {{108, "h264", 90000, 0, "profile-level-id=42E01F;packetization-mode=1", {}}, h264(), true},
      {{102, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f", {}}, h264(), false},
      {{114, "H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f", {}}, h264(), false},
      {{116, "H264", 90000, 0, "packetization-mode=1;profile-level-id=4d001f", {}}, h264(), false},
      // Profiles by meaning: both constrained baseline, whatever the unused constraint flags.
      {{106, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42c01f", {}}, h264(), true},
      {{106, "H264", 90000, 0, "packetization-mode=1;profile-level-id=4de01f", {}}, h264(), true},
      {{106, "H264", 90000, 0, "packetization-mode=1;profile-level-id=640c1f", {}}, h264(), false},
      {{106, "H264", 90000, 0, "packetization-mode=1;profile-level-id=42e0", {}}, h264(), false},
      {{106, "H264", 90000, 0, "packetization-mode=1;profile-level-id=99e01f", {}}, h264(), false},
      {{45, "AV1", 90000, 0, "level-idx=5;profile=0;tier=0", {}}, av1(), true},
      {{45, "AV1", 90000, 0, "", {}}, av1(), true},
      {{47, "AV1", 90000, 0, "profile=1", {}}, av1(), false},
      {{111, "opus", 48000, 2, "", {}}, opus(), true},
      {{111, "opus", 48000, 1, "", {}}, opus(), false},
      {{111, "opus", 44100, 2, "", {}}, opus(), false},
      {{96, "VP8", 90000, 0, "", {}}, h264(), false},
  };
  for (const auto& c : cases) {
    // The kind comes from the capability's MIME prefix, so audio codecs are checked as audio.
    const MediaKind kind = c.ours.mime_type.starts_with("audio") ? MediaKind::audio : MediaKind::video;
    EXPECT_EQ(codec_matches(c.offered, kind, c.ours), c.match) << c.offered.name << " " << c.offered.fmtp;
  }
}

TEST(DescriptionTest, MalformedInputIsAnError) {
  // This minimal description parses, but it has no media, so answering it fails further down.
  const std::string good = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const char* bad[] = {
      "",
      "o=- 1 2 IN IP4 127.0.0.1\r\n",
      "v=1\r\n",
      "v=0\r\nthis is not sdp\r\n",
      "v=0\r\nm=video\r\n",
      "v=0\r\nm=video 70000 UDP/TLS/RTP/SAVPF 96\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 128\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF x\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/abc\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fmtp:300 x=1\r\n",
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:0 urn:x\r\n",
      "v=0\r\na=fingerprint:sha-256 ZZ:00\r\n",
      "v=0\r\na=fingerprint:sha-256\r\n",
      "v=0\r\na=setup:sideways\r\n",
  };
  EXPECT_TRUE(parse_description(good, DescriptionType::offer));
  for (const char* text : bad) EXPECT_FALSE(parse_description(text, DescriptionType::offer)) << text;
  // One byte over kMaxDescriptionSize is refused whatever the content.
  EXPECT_FALSE(parse_description(std::string(kMaxDescriptionSize + 1, 'a'), DescriptionType::offer));

  // Well-formed but unusable offers.
  auto no_media = parse_description(good, DescriptionType::offer);
  EXPECT_FALSE(build_answer(*no_media, params({video(h264())})));
  std::string text = fixture("chromium-recvonly-video-audio.sdp");
  // Each pass searches from the start again and erases one whole fingerprint line up to and
  // including its newline, until none is left. The offer still parses, but it cannot be answered.
  for (std::size_t at; (at = text.find("a=fingerprint:")) != std::string::npos;)
    text.erase(at, text.find('\n', at) - at + 1);
  auto no_fingerprint = parse_description(text, DescriptionType::offer);
  ASSERT_TRUE(no_fingerprint);
  EXPECT_FALSE(build_answer(*no_fingerprint, params({video(h264())})));
}

// What a test against Chromium and other offerers found.
TEST(DescriptionTest, OfferMends) {
  const std::string base = fixture("chromium-recvonly-video-audio.sdp");
  // The search goes on after the inserted text, so a replacement that contains the pattern (as
  // with "a=mid:1" below) is not matched again.
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
    return text;
  };
  // A max-bundle offer: the audio section has port 0 and bundle-only, and is answered in the bundle.
  {
    // Port 0 together with bundle-only is a max-bundle offer. Its section is answered inside the
    // bundle, with port 9.
    std::string text = replace_all(base, "m=audio 9 ", "m=audio 0 ");
    text = replace_all(text, "a=mid:1\r\n", "a=mid:1\r\na=bundle-only\r\n");
    auto offer = parse_description(text, DescriptionType::offer);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offer->media[1].bundle_only);
    auto answer = build_answer(*offer, params({video(h264()), audio()}));
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(answer->tracks.size(), 2u);
    EXPECT_EQ(section(answer->sdp, 1).rfind("m=audio 9 ", 0), 0u);
    EXPECT_NE(answer->sdp.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
    // Port 0 without bundle-only still rejects the section.
    auto plain = parse_description(replace_all(base, "m=audio 9 ", "m=audio 0 "), DescriptionType::offer);
    auto rejected = build_answer(*plain, params({video(h264()), audio()}));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->tracks.size(), 1u);
  }
  // Fingerprints weaker than SHA-256 are refused; a strong one beside them is enough.
  {
    // With only sha-1 fingerprints the offer parses, but answering it is refused.
    auto sha1 = parse_description(replace_all(base, "a=fingerprint:sha-256 ", "a=fingerprint:sha-1 "),
                                  DescriptionType::offer);
    ASSERT_TRUE(sha1);
    EXPECT_FALSE(build_answer(*sha1, params({video(h264())})));
    // A sha-256 fingerprint next to the sha-1 one lets the answer succeed.
    auto both = parse_description(
        replace_all(base, "a=fingerprint:sha-256 ", "a=fingerprint:sha-1 AB:CD\r\na=fingerprint:sha-256 "),
        DescriptionType::offer);
    ASSERT_TRUE(both);
    EXPECT_TRUE(build_answer(*both, params({video(h264())})));
  }
  // Two sections with the same mid are refused.
  EXPECT_FALSE(parse_description(replace_all(base, "a=mid:1", "a=mid:0"), DescriptionType::offer));
}

}  // namespace
}  // namespace kilu::rtc
