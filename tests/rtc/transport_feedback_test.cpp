/*
 * Tests transport-wide congestion control: the feedback parser and builder, the send log that
 * stamps and remembers outgoing packets, and SDP answers that negotiate the extension. raw() wraps
 * a body as an RTCP type 205 packet with the transport feedback format. header() writes the fixed
 * part: sender and media SSRC, base sequence, status count, 24-bit reference time, and feedback
 * count 7. Chunks and receive deltas are appended after the header by each test.
 */
#include "rtc/transport_feedback.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtc/description.h"

namespace kilu::rtc {
namespace {

OtherRtcp raw(Bytes body) {
  return OtherRtcp{205, kTransportFeedbackFormat, std::move(body)};
}

Bytes header(std::uint16_t base, std::uint16_t count, std::uint32_t reference = 1) {
  Bytes b;
  put_u32(b, 0x11111111);
  put_u32(b, 0x22222222);
  put_u16(b, base);
  put_u16(b, count);
  put_u24(b, reference);
  put_u8(b, 7);
  return b;
}

TEST(TransportFeedbackTest, ReadsEveryChunkKind) {
  // Base 100, 20 numbers: a run of 3 small deltas, a one-bit vector (14 symbols: received,
  // lost, received, then lost), a two-bit vector with one large delta, of which only 3 count.
  Bytes b = header(100, 20);
  put_u16(b, 0x2003);                    // run: symbol 1, length 3 -> 100..102
  put_u16(b, 0x8000 | 0x2000 | 0x0800);  // one-bit: 103 received, 104 lost, 105 received
  put_u16(b, 0xC000 | 0x2000 | 0x0100);  // two-bit: 117 large, 118 lost, 119 small (then extra)
  // One small delta byte is needed per "small" symbol, in order: 100, 101, 102, 103 and 105, then
  // 119's comes after 117's large one.
  for (std::uint8_t d : {4, 4, 4, 8, 0}) put_u8(b, d);  // 100..105 small deltas (1 ms, ...)
  put_u16(b, static_cast<std::uint16_t>(-40));          // 117: 10 ms back
  put_u8(b, 1);                                         // 119
  auto fb = parse_transport_feedback(raw(b));
  ASSERT_TRUE(fb) << fb.message();
  EXPECT_EQ(fb->base_sequence, 100);
  EXPECT_EQ(fb->status_count, 20);
  EXPECT_EQ(fb->feedback_count, 7);
  EXPECT_EQ(fb->reference_time, 1);
  // Reference time 1 is in 64 ms units, so r is 64000 µs, and each delta unit is 250 µs. The
  // arrivals accumulate: 4, 4, 4 give 1000, 2000, 3000; 8 gives 5000; 0 keeps 5000; -40 gives
  // -5000; 1 gives -4750.
  const std::int64_t r = 64000;
  EXPECT_EQ(fb->received, (std::vector<TransportFeedback::Arrival>{{100, r + 1000},
                                                                   {101, r + 2000},
                                                                   {102, r + 3000},
                                                                   {103, r + 5000},
                                                                   {105, r + 5000},
                                                                   {117, r - 5000},
                                                                   {119, r - 4750}}));
}

TEST(TransportFeedbackTest, BuiltFeedbackReadsBack) {
  TransportFeedback fb;
  fb.sender_ssrc = 1;
  fb.media_ssrc = 2;
  fb.base_sequence = 65530;  // wraps inside the packet
  fb.status_count = 12;
  fb.reference_time = -3;  // negative references are valid
  fb.feedback_count = 200;
  const std::int64_t r = -3 * 64000;
  // The 12 numbers cover 65530 to 65535 and then 0 to 5. The jump of 70000 µs (280 units) and the
  // step back of 500 µs both need large deltas. The last step of 10500 µs (42 units) fits a small
  // one.
  fb.received = {
      {65530, r + 250}, {65532, r + 250 + 70000}, {1, r + 250 + 70000 - 500}, {5, r + 250 + 80000}};
  auto back = parse_transport_feedback(build_transport_feedback(fb));
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, fb);
}

TEST(TransportFeedbackTest, RefusesWhatDoesNotAddUp) {
  struct Case {
    const char* what;
    Bytes body;
  };
  // The header is cut to 10 of its 16 bytes.
  Bytes short_header = header(1, 1);
  short_header.resize(10);
  Bytes no_chunks = header(1, 3);
  Bytes reserved = header(1, 2);
  put_u16(reserved, 0x6002);  // run of the reserved symbol
  Bytes long_run = header(1, 8000);
  // The run claims 8000 small deltas, one byte each, but only two bytes follow.
  put_u16(long_run, 0x2000 | 8000);  // 8000 received, but no delta follows
  put_u16(long_run, 0);
  Bytes missing_delta = header(1, 2);
  // Symbol 2 is a large delta of two bytes each, so this run needs four bytes of deltas.
  put_u16(missing_delta, 0x4002);  // two large deltas
  put_u16(missing_delta, 1);       // only one
  const std::vector<Case> cases{{"short header", short_header},
                                {"no chunks", no_chunks},
                                {"reserved symbol", reserved},
                                {"run longer than the deltas", long_run},
                                {"missing delta", missing_delta}};
  for (const auto& c : cases) EXPECT_FALSE(parse_transport_feedback(raw(c.body))) << c.what;
  // Format 1 under type 205 is a NACK, so a well-formed feedback body is still refused.
  EXPECT_FALSE(parse_transport_feedback(OtherRtcp{205, 1, header(1, 0)})) << "a NACK is not feedback";

  // The largest count, all lost, costs nothing.
  Bytes all_lost = header(0, 65535);
  // 0x1FFF is a run of "not received" of length 8191. Nine of them (73719) cover 65535 numbers
  // where eight (65528) would not, and none of them needs a delta byte.
  for (int i = 0; i < 9; ++i) put_u16(all_lost, 0x1FFF);
  auto fb = parse_transport_feedback(raw(all_lost));
  ASSERT_TRUE(fb);
  EXPECT_TRUE(fb->received.empty());
}

TEST(TransportSendLogTest, StampsUnwrapsAndForgets) {
  TransportSendLog log;
  RtpPacket p;
  std::int64_t last = -1;
  for (int i = 0; i < 70000; ++i) {
    // stamp writes the next transport sequence number into extension 3 of the packet and returns
    // it unwrapped. record then stores the send time and size under that number.
    last = log.stamp(p, 3);
    log.record(last, Instant{} + std::chrono::milliseconds(i), 100 + i % 7);
  }
  EXPECT_EQ(last, 69999);
  ASSERT_NE(p.extension(3), nullptr);
  // 69999 mod 65536 = 4463 = 0x116F, written big-endian in two bytes.
  EXPECT_EQ(p.extension(3)->data, (Bytes{0x11, 0x6F}));  // 69999 mod 65536 = 4463
  EXPECT_EQ(log.unwrap(4463), 69999);
  // 4400 resolves to the value nearest the newest stamp, 65536 + 4400 = 69936.
  EXPECT_EQ(log.unwrap(4400), 69936);
  // 65000 is closer to 69999 than 130536 is, so it is taken from before the wrap.
  EXPECT_EQ(log.unwrap(65000), 65000) << "before the wrap";
  ASSERT_NE(log.find(69990), nullptr);
  EXPECT_EQ(log.find(69990)->bytes, 100u + 69990 % 7);
  EXPECT_EQ(log.find(69999 - TransportSendLog::kKept), nullptr) << "forgotten";
  EXPECT_EQ(log.find(70000), nullptr) << "not sent yet";
}

TEST(TransportFeedbackTest, AnswerNamesTheExtensionOnlyWhenOffered) {
  // The offer is read from a fixture under the directory named by KILU_SOURCE_DIR.
  std::ifstream in(std::string(std::getenv("KILU_SOURCE_DIR")) +
                   "/tests/rtc/fixtures/chromium-recvonly-video-audio.sdp");
  std::stringstream text;
  text << in.rdbuf();
  auto offer = parse_description(text.str(), DescriptionType::offer);
  ASSERT_TRUE(offer) << offer.message();
  AnswerParameters p;
  p.ice_ufrag = "abcd";
  p.ice_pwd = "0123456789abcdefghijkl";
  p.fingerprint = {"sha-256", Bytes(32, 0xAB)};
  p.cname = "c";
  p.tracks = {{MediaKind::video,
               "s",
               "s-v",
               1,
               {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {"nack"}}},
              {MediaKind::audio, "s", "s-a", 2, {"audio/opus", 48000, 2, "", {}}}};
  p.header_extensions = {kTransportWideCcExtension};
  auto answer = build_answer(*offer, p);
  ASSERT_TRUE(answer) << answer.message();
  const std::string extmap = std::string("a=extmap:4 ") + kTransportWideCcExtension + "\r\n";
  const auto audio_at = answer->sdp.find("m=audio");
  // The extension must appear with id 4 in the video section, before "m=audio", and again in the
  // audio section.
  EXPECT_LT(answer->sdp.find(extmap), audio_at) << answer->sdp;
  EXPECT_NE(answer->sdp.find(extmap, audio_at), std::string::npos) << "audio is numbered too";
  // Payload types 108 and 111 are the ones the fixture offer uses for video and audio.
  EXPECT_LT(answer->sdp.find("a=rtcp-fb:108 transport-cc\r\n"), audio_at) << answer->sdp;
  EXPECT_NE(answer->sdp.find("a=rtcp-fb:111 transport-cc\r\n"), std::string::npos);
  // transport-cc is appended after the track's own feedback list, and the answer's track reports
  // it.
  EXPECT_EQ(answer->tracks.at(0).feedback, (std::vector<std::string>{"nack", "transport-cc"}));

  // Without the extension in the offer, neither is in the answer.
  for (auto& m : offer->media) m.extensions.clear();
  answer = build_answer(*offer, p);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sdp.find("transport-cc"), std::string::npos);
  EXPECT_EQ(answer->sdp.find("transport-wide"), std::string::npos);
}

}  // namespace
}  // namespace kilu::rtc
