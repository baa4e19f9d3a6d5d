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
