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
  return {packet, at};
}

rtc::Message rtcp(std::vector<rtc::RtcpPacket> packets, rtc::Instant at = t0) {
  return {std::move(packets), at};
}

// A viewer's paced path (AudioBypass around VideoDeadline around the pacer), driven by hand, with
// the notices it hands inwards taken through the viewer's KeyframeThrottle as the chain does:
// `keyframes` counts the requests that came out.
struct Peer {
  std::shared_ptr<PeerFlags> flags = std::make_shared<PeerFlags>();
  VideoDeadline* deadline = nullptr;
  std::unique_ptr<AudioBypass> path;
  KeyframeThrottle throttle;
  int keyframes = 0;

  explicit Peer(double initial_target = 10e6) {
    auto paced = std::make_unique<VideoDeadline>(initial_target, flags);
    deadline = paced.get();
    path = std::make_unique<AudioBypass>(std::move(paced));
    path->local_stream_added({.ssrc = kVideo, .mime_type = "video/H264"});
    path->local_stream_added({.ssrc = kAudio, .mime_type = "audio/opus"});
  }
  void notices() {
    while (auto e = path->take_event()) ASSERT_TRUE(throttle.accept_event(std::move(*e)));
    while (auto e = throttle.take_event()) keyframes += std::holds_alternative<rtc::KeyframeRequest>(*e);
  }
  void send(rtc::Message m) {
    ASSERT_TRUE(path->accept_outgoing(std::move(m)));
    notices();
  }
  void video(int count, rtc::Instant at = t0) {
    for (int i = 0; i < count; ++i) send(rtp(kVideo, static_cast<std::uint16_t>(i), at));
  }
  void tick(rtc::Instant now) {
    ASSERT_TRUE(path->on_timer(now));
    if (auto due = throttle.next_timer(); due && *due <= now) {
      ASSERT_TRUE(throttle.on_timer(now));
    }
    notices();
  }
  void target(double bits_per_second) {
    ASSERT_TRUE(path->accept_event(rtc::TargetBitrate{bits_per_second}));
    notices();
  }
  bool gated() const { return flags->keyframe_gate(); }
};

TEST(VideoDeadline, PacerSettingsFromTheInitialTarget) {
  struct Case {
    double x, burst, rate, interval;
  };
  for (const Case c : {Case{10e6, 48000, 10e6, 48000}, Case{100e6, 400000, 100e6, 400000},
                       Case{60000, 48000, 60000, 12000}}) {
    VideoDeadline deadline(c.x, std::make_shared<PeerFlags>());
    const auto& settings = deadline.pacer().settings();
    EXPECT_EQ(settings.burst_budget_bits, c.burst) << c.x;
    EXPECT_EQ(settings.pacing_rate_bps, c.rate) << c.x;
    EXPECT_EQ(settings.interval_budget_bits, c.interval) << c.x;
    EXPECT_EQ(settings.queue_limit, 512u);
  }
}

TEST(AudioBypass, AudioLeavesBeforeWaitingVideoAndKeepsItsNewest32) {
  Peer peer;
  peer.video(500);
  peer.send(rtp(kAudio, 7, t0, 100));
  auto first = peer.path->take_outgoing();
  ASSERT_TRUE(first && first->is_rtp());
  EXPECT_EQ(first->rtp().ssrc, kAudio);
  auto second = peer.path->take_outgoing();
  ASSERT_TRUE(second && second->is_rtp());
  EXPECT_EQ(second->rtp().ssrc, kVideo);

  for (std::uint16_t i = 0; i < 33; ++i) peer.send(rtp(kAudio, i, t0, 100));
  EXPECT_EQ(peer.path->waiting_audio(), 32u);
  auto oldest = peer.path->take_outgoing();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->rtp().sequence_number, 1);  // the first one was pushed out
  EXPECT_EQ(peer.keyframes, 0);
}

TEST(AudioBypass, TheStreamTypeDecidesCaseSensitively) {
  Peer peer;
  peer.path->local_stream_added({.ssrc = 3000, .mime_type = "AUDIO/opus"});
  peer.send(rtp(3000, 1, t0));
  EXPECT_EQ(peer.deadline->paced_video(), 1u);
  EXPECT_EQ(peer.path->waiting_audio(), 0u);
  peer.path->local_stream_removed({.ssrc = kAudio, .mime_type = "audio/opus"});
  peer.send(rtp(kAudio, 1, t0));
  EXPECT_EQ(peer.deadline->paced_video(), 2u);
  // RTCP goes through the pacer without being counted as video
  peer.send(rtcp({rtc::PictureLossIndication{}}));
  EXPECT_EQ(peer.deadline->paced_video(), 2u);
}

TEST(VideoDeadline, A513thVideoPacketThrowsTheBacklogAwayAndGatesVideo) {
  Peer peer;
  peer.video(512);
  EXPECT_EQ(peer.deadline->paced_video(), 512u);
  EXPECT_FALSE(peer.gated());
  peer.target(2e6);
  peer.send(rtp(kVideo, 600, t0));
  EXPECT_EQ(peer.deadline->paced_video(), 0u);
  EXPECT_EQ(peer.deadline->pacer().queued(), 0u);
  EXPECT_TRUE(peer.gated());
  EXPECT_EQ(peer.keyframes, 1);
  EXPECT_EQ(peer.deadline->pacer().settings().pacing_rate_bps, 2e6);
  EXPECT_EQ(peer.deadline->pacer().settings().interval_budget_bits, 48000);  // min(2e6 / 10, burst)
  // gated: video is dropped here until the sender clears the gate; audio still flows
  peer.video(3);
  EXPECT_EQ(peer.deadline->paced_video(), 0u);
  peer.send(rtp(kAudio, 1, t0, 100));
  EXPECT_EQ(peer.path->waiting_audio(), 1u);
  peer.flags->clear_keyframe_gate();
  peer.video(1);
  EXPECT_EQ(peer.deadline->paced_video(), 1u);
}

// The pacer restarts at the latest target clamped to the controller's bounds (the initial target
// before any came), and follows the next one at 2.5 times it.
TEST(VideoDeadline, ResetRateIsTheClampedTarget) {
  for (const auto& [target, rate] : std::vector<std::pair<std::optional<double>, double>>{
           {1000, 300000}, {1e12, 150000000}, {std::nan(""), 300000}, {5e6, 5e6}, {std::nullopt, 10e6}}) {
    Peer peer;
    peer.video(512);
    if (target) peer.target(*target);
    peer.video(1);
    EXPECT_EQ(peer.deadline->pacer().settings().pacing_rate_bps, rate) << target.value_or(-1);
  }
  Peer peer;
  peer.video(513);
  peer.target(4e6);
  EXPECT_EQ(peer.deadline->pacer().pacing_rate(), 10e6);
  EXPECT_EQ(peer.deadline->pacer().target_rate(), 4e6);
}

TEST(VideoDeadline, VideoMayWaitJustUnder150Milliseconds) {
  Peer peer;
  peer.video(1);
  ASSERT_TRUE(peer.path->next_timer());
  EXPECT_LE(*peer.path->next_timer(), t0 + 150ms);
  peer.tick(t0 - 1s);  // an instant before the packet: nothing
  peer.tick(t0 + 149999us);
  EXPECT_FALSE(peer.gated());
  EXPECT_EQ(peer.deadline->paced_video(), 1u);
  peer.tick(t0 + 150ms);
  EXPECT_TRUE(peer.gated());
  EXPECT_EQ(peer.keyframes, 1);
  EXPECT_EQ(peer.deadline->paced_video(), 0u);
}

TEST(VideoDeadline, PacketsTakenOutLeaveTheBacklog) {
  Peer peer;
  peer.video(20);
  while (auto message = peer.path->take_outgoing()) {
  }
  const auto waiting = peer.deadline->paced_video();
  EXPECT_LT(waiting, 20u);  // the burst budget let some go at once
  for (int ms = 1; ms <= 100 && peer.deadline->paced_video() > 0; ++ms) {
    peer.tick(t0 + std::chrono::milliseconds(ms));
    while (auto message = peer.path->take_outgoing()) {
    }
  }
  EXPECT_EQ(peer.deadline->paced_video(), 0u);
  EXPECT_FALSE(peer.gated());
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

// Requests that keep coming wait twice as long each time, up to 2.25 s; after a calm of 4 s, or
// once a request says its viewer kept up, the viewer is served at once again. Other notices pass.
TEST(KeyframeThrottle, RepeatedRequestsBackOffAndACalmResetsIt) {
  KeyframeThrottle throttle;
  std::vector<std::chrono::milliseconds> at;
  auto passed = [&](std::chrono::milliseconds ms) {
    while (auto e = throttle.take_event()) {
      const auto* request = std::get_if<rtc::KeyframeRequest>(&*e);
      ASSERT_TRUE(request);
      EXPECT_EQ(request->ssrc, 5u);
      EXPECT_EQ(request->instant, t0 + ms);
      at.push_back(ms);
    }
  };
  auto run_until = [&](std::chrono::milliseconds end) {
    for (auto ms = 0ms; ms <= end; ms += 1ms) {
      const rtc::Instant now = t0 + ms;
      if (auto due = throttle.next_timer(); due && *due <= now) {
        ASSERT_TRUE(throttle.on_timer(now));
        passed(ms);
      }
    }
  };
  auto want = [&](std::chrono::milliseconds ms, bool kept_up = false) {
    ASSERT_TRUE(throttle.accept_event(rtc::KeyframeRequest{5, t0 + ms, kept_up}));
    passed(ms);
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
  EXPECT_EQ(throttle.back_off(), 2250ms);
  want(9500ms);  // after a calm: at once, and short again
  want(9600ms);
  run_until(9900ms);
  want(10000ms);
  want(10010ms, true);  // its video flowed again: at once
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{0ms, 200ms, 600ms, 1400ms, 3000ms, 5250ms, 9500ms,
                                                        9700ms, 10010ms}));
  EXPECT_EQ(throttle.back_off(), 200ms);

  ASSERT_TRUE(throttle.accept_event(rtc::TargetBitrate{3e6}));
  const auto target = throttle.take_event();
  ASSERT_TRUE(target);
  EXPECT_EQ(std::get<rtc::TargetBitrate>(*target).bits_per_second, 3e6);
}

// A keyframe already in the pacer is let through however long it takes; the one that opens the gate
// after a reset also with the frames handed in while it waited. Video handed in after it left, or
// behind a keyframe that came in the flow, waits 150 ms at most. An ordinary frame is thrown away
// at 150 ms.
TEST(VideoDeadline, AKeyframeOnItsWayIsLetThrough) {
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
      peer.flags->clear_keyframe_gate();  // the sender, at the keyframe
      sequence = 1000;
      start = t0 + 5s;  // past the back-off
    }
    auto hand_in = [&](std::uint32_t timestamp, rtc::Bytes first, int count) {
      for (int i = 0; i < count; ++i) {
        rtc::Message m = rtp(kVideo, sequence++, start);
        m.rtp().timestamp = timestamp;
        std::copy(first.begin(), first.end(), m.rtp().payload.begin());
        first = {0x7C, 0x05};  // FU-A, not a start
        peer.send(std::move(m));
      }
    };
    // 300 packets of 8800 bits: some 260 ms at 10 Mbit/s. Then a P-frame of 20 packets.
    hand_in(3000, c.key ? rtc::Bytes{0x7C, 0x85} : rtc::Bytes{0x5C, 0x81}, 300);
    hand_in(6000, {0x5C, 0x81}, 20);
    std::size_t left = 0;
    int ms = 0;
    for (; ms <= 600 && !peer.gated() && left < 320; ++ms) {
      peer.tick(start + std::chrono::milliseconds(ms));
      while (auto m = peer.path->take_outgoing()) ++left;
    }
    if (c.left == 320) {
      EXPECT_EQ(left, 320u);
      EXPECT_FALSE(peer.gated());
      const rtc::Instant after = start + std::chrono::milliseconds(ms);
      for (int i = 0; i < 100; ++i) peer.send(rtp(kVideo, sequence++, after));
      peer.tick(after + 149ms);
      EXPECT_FALSE(peer.gated());
      peer.tick(after + 150ms);
      EXPECT_TRUE(peer.gated());
      EXPECT_EQ(peer.keyframes, c.keyframes + 1);
    } else {
      EXPECT_TRUE(peer.gated());
      if (c.left) {
        EXPECT_EQ(left, c.left);
      } else {
        EXPECT_LT(left, 200u);
      }
      EXPECT_EQ(peer.keyframes, c.keyframes);
    }
  }
}

TEST(Feedback, KeyframeRequestsBecomeOneNoticePerCompound) {
  Feedback feedback;
  std::vector<std::uint32_t> requested;
  auto notices = [&] {
    while (auto e = feedback.take_event()) {
      const auto& request = std::get<rtc::KeyframeRequest>(*e);
      EXPECT_EQ(request.instant, t0);
      requested.push_back(request.ssrc);
    }
  };
  ASSERT_TRUE(feedback.accept_incoming(
      rtcp({rtc::PictureLossIndication{1, kVideo}, rtc::PictureLossIndication{1, kVideo}})));
  notices();
  EXPECT_EQ(requested, std::vector<std::uint32_t>{kVideo});
  ASSERT_TRUE(
      feedback.accept_incoming(rtcp({rtc::ReceiverReport{}, rtc::FullIntraRequest{1, {{kVideo, 3}}}})));
  ASSERT_TRUE(feedback.accept_incoming(rtcp({rtc::ReceiverReport{}})));
  ASSERT_TRUE(feedback.accept_incoming(rtp(kVideo, 1, t0)));
  notices();
  EXPECT_EQ(requested, (std::vector<std::uint32_t>{kVideo, kVideo}));
  int passed = 0;
  while (feedback.take_incoming()) ++passed;
  EXPECT_EQ(passed, 4);
}

TEST(PeerInterceptors, TheControllerIsBounded) {
  EXPECT_EQ(congestion_settings(100).start_bps, 300000);
  EXPECT_EQ(congestion_settings(1e9).start_bps, 150000000);
  EXPECT_EQ(congestion_settings(10e6).start_bps, 10e6);
  EXPECT_EQ(congestion_settings(10e6).min_bps, 300000);
  EXPECT_EQ(congestion_settings(10e6).max_bps, 150000000);
}

// From the wire inwards: a viewer's chain is the controller, the paced path, the default set,
// Feedback and the throttle; the preview's the default set and Feedback.
TEST(PeerInterceptors, ViewersGetTheControllerThePacedPathAndTheThrottleThePreviewDoesNot) {
  auto flags = std::make_shared<PeerFlags>();
  rtc::InterceptorRegistry viewer, preview, defaults;
  ASSERT_TRUE(register_peer_interceptors(viewer, false, 10e6, flags));
  ASSERT_TRUE(register_peer_interceptors(preview, true, 10e6, flags));
  ASSERT_TRUE(defaults.add_default_set());
  const rtc::InterceptorContext context{"cname", std::make_shared<rtc::SendHistory>(),
                                        std::make_shared<rtc::RemoteReports>(),
                                        std::make_shared<rtc::TransportSendLog>()};
  auto built = viewer.build(context);
  ASSERT_TRUE(built);
  const auto& v = *built;
  ASSERT_EQ(v.size(), defaults.size() + 4);
  EXPECT_TRUE(dynamic_cast<rtc::CongestionControl*>(v.front().get()));
  EXPECT_TRUE(dynamic_cast<AudioBypass*>(v[1].get()));
  EXPECT_TRUE(dynamic_cast<Feedback*>(v[v.size() - 2].get()));
  EXPECT_TRUE(dynamic_cast<KeyframeThrottle*>(v.back().get()));
  auto previews = preview.build(context);
  ASSERT_TRUE(previews);
  ASSERT_EQ(previews->size(), defaults.size() + 1);
  EXPECT_TRUE(dynamic_cast<Feedback*>(previews->back().get()));
}

// The chain a viewer's connection runs, built from the registry: the controller's target reaches
// the pacer and the application end, and a picture loss read from the wire becomes a keyframe
// request there, a repeated one only after the throttle's back-off.
TEST(PeerInterceptors, TheViewersChainCarriesTheTargetToThePacerAndKeyframeRequestsThroughTheThrottle) {
  auto flags = std::make_shared<PeerFlags>();
  rtc::InterceptorRegistry registry;
  ASSERT_TRUE(register_peer_interceptors(registry, false, 125000, flags));
  auto built =
      registry.build({"cname", std::make_shared<rtc::SendHistory>(), std::make_shared<rtc::RemoteReports>(),
                      std::make_shared<rtc::TransportSendLog>()});
  ASSERT_TRUE(built);
  const auto* bypass = dynamic_cast<const AudioBypass*>((*built)[1].get());
  ASSERT_TRUE(bypass);
  const auto* deadline = dynamic_cast<const VideoDeadline*>(&bypass->paced());
  ASSERT_TRUE(deadline);
  std::vector<rtc::InterceptorEvent> out;
  rtc::InterceptorChain chain(std::move(*built), {}, {}, [&](rtc::InterceptorEvent e) { out.push_back(e); });
  chain.local_stream_added({.ssrc = kVideo, .mime_type = "video/H264", .clock_rate = 90000});
  auto requests = [&] {
    return std::count_if(out.begin(), out.end(),
                         [](const auto& e) { return std::holds_alternative<rtc::KeyframeRequest>(e); });
  };

  ASSERT_TRUE(chain.timer(t0));  // the controller's first tick: its start, raised to its floor
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(std::get<rtc::TargetBitrate>(out.back()).bits_per_second, kMinTargetBitrate);
  EXPECT_EQ(deadline->pacer().target_rate(), kMinTargetBitrate);
  EXPECT_EQ(deadline->pacer().pacing_rate(), rtc::Pacer::kPacingFactor * kMinTargetBitrate);

  const auto pli = [](rtc::Instant at) {
    return rtc::Message{rtc::parse_rtcp(rtc::serialize_rtcp({rtc::PictureLossIndication{1, kVideo}})).value(),
                        at};
  };
  ASSERT_TRUE(chain.receive(pli(t0 + 10ms)));
  ASSERT_EQ(requests(), 1);
  const auto& first = *std::find_if(
      out.begin(), out.end(), [](const auto& e) { return std::holds_alternative<rtc::KeyframeRequest>(e); });
  EXPECT_EQ(std::get<rtc::KeyframeRequest>(first).ssrc, kVideo);
  ASSERT_TRUE(chain.receive(pli(t0 + 60ms)));
  EXPECT_EQ(requests(), 1) << "held back for the throttle's 200 ms";
  std::optional<std::chrono::milliseconds> passed;
  for (auto ms = 61ms; ms <= 400ms && !passed;
       ms += 1ms) {  // the chain's timers, as the connection runs them
    if (auto due = chain.next_timer(); due && *due <= t0 + ms) {
      ASSERT_TRUE(chain.timer(t0 + ms));
    }
    if (requests() == 2) passed = ms;
  }
  EXPECT_EQ(passed, 210ms);
}

}  // namespace
}  // namespace kilu::media
