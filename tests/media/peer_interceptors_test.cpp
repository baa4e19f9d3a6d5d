#include "media/peer_interceptors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kilu::media {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kVideo = 1000, kAudio = 2000;
const rtc::Instant t0 = rtc::Instant{} + 100s;

rtc::Message rtp(std::uint32_t ssrc, std::uint16_t sequence, rtc::Instant at, std::size_t size = 1100) {
  rtc::RtpPacket packet;
  packet.ssrc = ssrc;
  packet.sequence_number = sequence;
  packet.payload.assign(size, 0);
  return {packet, at, std::nullopt};
}

rtc::Message rtcp(std::vector<rtc::RtcpPacket> packets, rtc::Instant at = t0) {
  return {std::move(packets), at, std::nullopt};
}

struct Peer {
  TargetBitrateCell target = std::make_shared<std::atomic<double>>(10e6);
  KeyframeGate gate = std::make_shared<std::atomic<bool>>(false);
  int keyframes = 0;
  AudioPriority priority{10e6, target, gate, [this] { ++keyframes; }};

  Peer() {
    priority.local_stream_added({.ssrc = kVideo, .mime_type = "video/H264"});
    priority.local_stream_added({.ssrc = kAudio, .mime_type = "audio/opus"});
  }
  void video(int count, rtc::Instant at = t0) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(priority.accept_outgoing(rtp(kVideo, static_cast<std::uint16_t>(i), at)));
  }
};

TEST(AudioPriority, PacerSettingsFromTheInitialTarget) {
  struct Case {
    double x, burst, rate, interval;
  };
  for (const Case c : {Case{10e6, 48000, 10e6, 48000}, Case{100e6, 400000, 100e6, 400000},
                       Case{60000, 48000, 60000, 12000}}) {
    AudioPriority priority(c.x, std::make_shared<std::atomic<double>>(c.x),
                           std::make_shared<std::atomic<bool>>(), {});
    const auto& settings = priority.pacer().settings();
    EXPECT_EQ(settings.burst_budget_bits, c.burst) << c.x;
    EXPECT_EQ(settings.pacing_rate_bps, c.rate) << c.x;
    EXPECT_EQ(settings.interval_budget_bits, c.interval) << c.x;
    EXPECT_EQ(settings.queue_limit, 512u);
  }
}

TEST(AudioPriority, AudioLeavesBeforeWaitingVideoAndKeepsItsNewest32) {
  Peer peer;
  peer.video(500);
  ASSERT_TRUE(peer.priority.accept_outgoing(rtp(kAudio, 7, t0, 100)));
  auto first = peer.priority.take_outgoing();
  ASSERT_TRUE(first && first->is_rtp());
  EXPECT_EQ(first->rtp().ssrc, kAudio);
  auto second = peer.priority.take_outgoing();
  ASSERT_TRUE(second && second->is_rtp());
  EXPECT_EQ(second->rtp().ssrc, kVideo);

  for (std::uint16_t i = 0; i < 33; ++i) ASSERT_TRUE(peer.priority.accept_outgoing(rtp(kAudio, i, t0, 100)));
  EXPECT_EQ(peer.priority.priority_audio(), 32u);
  auto oldest = peer.priority.take_outgoing();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->rtp().sequence_number, 1);  // the first one was pushed out
  EXPECT_EQ(peer.keyframes, 0);
}

TEST(AudioPriority, TheStreamTypeDecidesCaseSensitively) {
  Peer peer;
  peer.priority.local_stream_added({.ssrc = 3000, .mime_type = "AUDIO/opus"});
  ASSERT_TRUE(peer.priority.accept_outgoing(rtp(3000, 1, t0)));
  EXPECT_EQ(peer.priority.paced_video(), 1u);
  EXPECT_EQ(peer.priority.priority_audio(), 0u);
  peer.priority.local_stream_removed({.ssrc = kAudio, .mime_type = "audio/opus"});
  ASSERT_TRUE(peer.priority.accept_outgoing(rtp(kAudio, 1, t0)));
  EXPECT_EQ(peer.priority.paced_video(), 2u);
  // RTCP goes through the pacer without being counted as video
  ASSERT_TRUE(peer.priority.accept_outgoing(rtcp({rtc::PictureLossIndication{}})));
  EXPECT_EQ(peer.priority.paced_video(), 2u);
}

TEST(AudioPriority, A513thVideoPacketThrowsTheBacklogAwayAndGatesVideo) {
  Peer peer;
  peer.video(512);
  EXPECT_EQ(peer.priority.paced_video(), 512u);
  EXPECT_FALSE(peer.gate->load());
  peer.target->store(2e6);
  ASSERT_TRUE(peer.priority.accept_outgoing(rtp(kVideo, 600, t0)));
  EXPECT_EQ(peer.priority.paced_video(), 0u);
  EXPECT_EQ(peer.priority.pacer().queued(), 0u);
  EXPECT_TRUE(peer.gate->load());
  EXPECT_EQ(peer.keyframes, 1);
  EXPECT_EQ(peer.priority.pacer().settings().pacing_rate_bps, 2e6);
  EXPECT_EQ(peer.priority.pacer().settings().interval_budget_bits, 48000);  // min(2e6 / 10, burst)
  // gated: video is dropped here until the sender clears the gate; audio still flows
  peer.video(3);
  EXPECT_EQ(peer.priority.paced_video(), 0u);
  ASSERT_TRUE(peer.priority.accept_outgoing(rtp(kAudio, 1, t0, 100)));
  EXPECT_EQ(peer.priority.priority_audio(), 1u);
  peer.gate->store(false);
  peer.video(1);
  EXPECT_EQ(peer.priority.paced_video(), 1u);
}

TEST(AudioPriority, ResetRateIsTheClampedTarget) {
  for (const auto& [target, rate] : std::vector<std::pair<double, double>>{
           {1000, 300000}, {1e12, 150000000}, {std::nan(""), 300000}, {5e6, 5e6}}) {
    Peer peer;
    peer.video(512);
    peer.target->store(target);
    peer.video(1);
    EXPECT_EQ(peer.priority.pacer().settings().pacing_rate_bps, rate) << target;
  }
}

TEST(AudioPriority, VideoMayWaitJustUnder150Milliseconds) {
  Peer peer;
  peer.video(1);
  ASSERT_TRUE(peer.priority.next_timer());
  EXPECT_LE(*peer.priority.next_timer(), t0 + 150ms);
  ASSERT_TRUE(peer.priority.on_timer(t0 - 1s));  // an instant before the packet: nothing
  ASSERT_TRUE(peer.priority.on_timer(t0 + 149999us));
  EXPECT_FALSE(peer.gate->load());
  EXPECT_EQ(peer.priority.paced_video(), 1u);
  ASSERT_TRUE(peer.priority.on_timer(t0 + 150ms));
  EXPECT_TRUE(peer.gate->load());
  EXPECT_EQ(peer.keyframes, 1);
  EXPECT_EQ(peer.priority.paced_video(), 0u);
}

TEST(AudioPriority, PacketsTakenOutLeaveTheBacklog) {
  Peer peer;
  peer.video(20);
  while (auto message = peer.priority.take_outgoing()) {
  }
  const auto waiting = peer.priority.paced_video();
  EXPECT_LT(waiting, 20u);  // the burst budget let some go at once
  for (int ms = 1; ms <= 100 && peer.priority.paced_video() > 0; ++ms) {
    ASSERT_TRUE(peer.priority.on_timer(t0 + std::chrono::milliseconds(ms)));
    while (auto message = peer.priority.take_outgoing()) {
    }
  }
  EXPECT_EQ(peer.priority.paced_video(), 0u);
  EXPECT_FALSE(peer.gate->load());
}

TEST(KeyframeStart, H264AndAv1) {
  struct Case {
    const char* mime;
    rtc::Bytes payload;
    bool key;
  };
  for (const Case& c : {
           Case{"video/H264", {0x65, 0x88}, true},                                       // IDR slice
           Case{"video/H264", {0x67, 0x42}, true},                                       // SPS
           Case{"video/H264", {0x41, 0x9A}, false},                                      // P slice
           Case{"video/H264", {0x78, 0x00, 0x01, 0x06, 0x00, 0x02, 0x67, 0x42}, true},   // STAP-A: SEI, SPS
           Case{"video/H264", {0x78, 0x00, 0x02, 0x68, 0xCE, 0x00, 0x01, 0x06}, false},  // STAP-A: PPS, SEI
           Case{"video/H264", {0x78, 0x00, 0x09, 0x67}, false},                          // STAP-A cut short
           Case{"video/H264", {0x7C, 0x85, 0x00}, true},   // FU-A start of an IDR
           Case{"video/H264", {0x7C, 0x05, 0x00}, false},  // FU-A middle
           Case{"video/H264", {0x5C, 0x81, 0x00}, false},  // FU-A start of a P slice
           Case{"video/H264", {}, false},
           Case{"video/AV1", {0x18, 0x0A}, true},  // N: a new coded video sequence
           Case{"video/AV1", {0x10, 0x32}, false},
           Case{"audio/opus", {0x65}, false},
       }) {
    EXPECT_EQ(starts_keyframe(c.mime, c.payload), c.key)
        << c.mime << " " << int(c.payload.empty() ? 0 : c.payload[0]);
  }
}

// Requests that keep coming wait twice as long each time, up to 2.25 s; after a calm of 4 s the
// viewer is served at once again.
TEST(KeyframeRequests, RepeatedRequestsBackOffAndACalmResetsIt) {
  std::vector<rtc::Instant> raised;
  KeyframeRequests requests([&] { raised.push_back(rtc::Instant{}); });
  std::vector<std::chrono::milliseconds> at;
  auto run_until = [&](std::chrono::milliseconds end) {
    for (auto ms = 0ms; ms <= end; ms += 1ms) {
      const rtc::Instant now = t0 + ms;
      if (auto due = requests.next_timer(); due && *due <= now) {
        const auto before = raised.size();
        requests.on_timer(now);
        if (raised.size() > before) at.push_back(ms);
      }
    }
  };
  auto want = [&](std::chrono::milliseconds ms) {
    const auto before = raised.size();
    requests.want(t0 + ms);
    if (raised.size() > before) at.push_back(ms);
  };
  want(0ms);   // at once
  want(50ms);  // waits 200 ms after the first
  run_until(250ms);
  want(250ms);  // 400 ms after the second
  run_until(700ms);
  want(700ms);  // 800 ms after the third
  run_until(1500ms);
  want(1500ms);  // 1.6 s after the fourth
  run_until(3100ms);
  want(3100ms);  // 2.25 s after the fifth, the longest
  run_until(5300ms);
  EXPECT_EQ(requests.back_off(), 2250ms);
  want(9500ms);  // after a calm: at once, and short again
  want(9600ms);
  run_until(9900ms);
  want(10000ms);
  requests.flowed();  // its video flowed again: at once
  want(10010ms);
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{0ms, 200ms, 600ms, 1400ms, 3000ms, 5250ms, 9500ms,
                                                        9700ms, 10010ms}));
  EXPECT_EQ(requests.back_off(), 200ms);
}

// A keyframe already in the pacer is let through however long it takes; the one that opens the gate
// after a reset also with the frames handed in while it waited. Video handed in after it left, or
// behind a keyframe that came in the flow, waits 150 ms at most. An ordinary frame is thrown away
// at 150 ms.
TEST(AudioPriority, AKeyframeOnItsWayIsLetThrough) {
  struct Case {
    const char* name;
    bool after_reset, key;
    std::size_t left;  // of the 320 packets, before a reset (all when none)
    int keyframes;     // requests raised by the end
  };
  for (const Case& c :
       {Case{"opening keyframe", true, true, 320, 1}, Case{"keyframe in the flow", false, true, 300, 1},
        Case{"no keyframe", false, false, 0, 1}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    std::uint16_t sequence = 0;
    rtc::Instant start = t0;
    if (c.after_reset) {
      peer.video(513);  // the backlog is thrown away, the gate set, a keyframe asked for
      ASSERT_EQ(peer.keyframes, 1);
      peer.gate->store(false);  // the sender, at the keyframe
      sequence = 1000;
      start = t0 + 5s;  // past the back-off
    }
    auto hand_in = [&](std::uint32_t timestamp, rtc::Bytes first, int count) {
      for (int i = 0; i < count; ++i) {
        rtc::Message m = rtp(kVideo, sequence++, start);
        m.rtp().timestamp = timestamp;
        std::copy(first.begin(), first.end(), m.rtp().payload.begin());
        first = {0x7C, 0x05};  // FU-A, not a start
        ASSERT_TRUE(peer.priority.accept_outgoing(std::move(m)));
      }
    };
    // 300 packets of 8800 bits: some 260 ms at 10 Mbit/s. Then a P-frame of 20 packets.
    hand_in(3000, c.key ? rtc::Bytes{0x7C, 0x85} : rtc::Bytes{0x5C, 0x81}, 300);
    hand_in(6000, {0x5C, 0x81}, 20);
    std::size_t left = 0;
    int ms = 0;
    for (; ms <= 600 && !peer.gate->load() && left < 320; ++ms) {
      ASSERT_TRUE(peer.priority.on_timer(start + std::chrono::milliseconds(ms)));
      while (auto m = peer.priority.take_outgoing()) ++left;
    }
    if (c.left == 320) {
      EXPECT_EQ(left, 320u);
      EXPECT_FALSE(peer.gate->load());
      const rtc::Instant after = start + std::chrono::milliseconds(ms);
      for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(peer.priority.accept_outgoing(rtp(kVideo, sequence++, after)));
      ASSERT_TRUE(peer.priority.on_timer(after + 149ms));
      EXPECT_FALSE(peer.gate->load());
      ASSERT_TRUE(peer.priority.on_timer(after + 150ms));
      EXPECT_TRUE(peer.gate->load());
      EXPECT_EQ(peer.keyframes, c.keyframes + 1);
    } else {
      EXPECT_TRUE(peer.gate->load());
      if (c.left) {
        EXPECT_EQ(left, c.left);
      } else {
        EXPECT_LT(left, 200u);
      }
      EXPECT_EQ(peer.keyframes, c.keyframes);
    }
  }
}

TEST(Feedback, KeyframeRequestsRaiseTheSignalOncePerCompound) {
  int keyframes = 0;
  Feedback feedback([&] { ++keyframes; });
  ASSERT_TRUE(feedback.accept_incoming(rtcp({rtc::PictureLossIndication{}, rtc::PictureLossIndication{}})));
  EXPECT_EQ(keyframes, 1);
  ASSERT_TRUE(feedback.accept_incoming(rtcp({rtc::ReceiverReport{}, rtc::FullIntraRequest{}})));
  EXPECT_EQ(keyframes, 2);
  ASSERT_TRUE(feedback.accept_incoming(rtcp({rtc::ReceiverReport{}})));
  ASSERT_TRUE(feedback.accept_incoming(rtp(kVideo, 1, t0)));
  EXPECT_EQ(keyframes, 2);
  int passed = 0;
  while (feedback.take_incoming()) ++passed;
  EXPECT_EQ(passed, 4);
}

TEST(Estimate, PublishesTheTargetAndTheControllerIsBounded) {
  auto cell = std::make_shared<std::atomic<double>>(1.0);
  Estimate estimate(cell);
  estimate.publish_target_bitrate(2.5e6);
  EXPECT_EQ(cell->load(), 2.5e6);
  EXPECT_EQ(congestion_settings(100).start_bps, 300000);
  EXPECT_EQ(congestion_settings(1e9).start_bps, 150000000);
  EXPECT_EQ(congestion_settings(10e6).start_bps, 10e6);
  EXPECT_EQ(congestion_settings(10e6).min_bps, 300000);
  EXPECT_EQ(congestion_settings(10e6).max_bps, 150000000);
}

TEST(PeerInterceptors, ViewersGetTheControllerAndAudioPriorityThePreviewDoesNot) {
  auto cell = std::make_shared<std::atomic<double>>(10e6);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  rtc::InterceptorRegistry viewer, preview, defaults;
  ASSERT_TRUE(register_peer_interceptors(viewer, false, 10e6, cell, gate, [] {}));
  ASSERT_TRUE(register_peer_interceptors(preview, true, 10e6, cell, gate, [] {}));
  ASSERT_TRUE(defaults.add_default_set());
  EXPECT_EQ(preview.size(), defaults.size() + 1);
  EXPECT_EQ(viewer.size(), defaults.size() + 3);
}

}  // namespace
}  // namespace kilu::media
