#include "media/peer_interceptors.h"

#include <gtest/gtest.h>

#include <cmath>

#include "media/viewer.h"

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

std::shared_ptr<Viewer> viewer_record(bool preview, double start_target = 10e6) {
  return std::make_shared<Viewer>(preview ? "preview" : "viewer", "native-1", std::weak_ptr<MediaSession>(),
                                  nullptr, CodecKind::h264, preview, start_target);
}

// A viewer's paced path (AudioBypass around VideoDeadline around the pacer), driven by hand, with
// the notices it hands inwards taken through the viewer's KeyframeThrottle as the chain does:
// `keyframes` counts the requests that came out.
struct Peer {
  std::shared_ptr<PeerFlags> flags = std::make_shared<PeerFlags>();
  std::shared_ptr<ViewerLink> link = std::make_shared<ViewerLink>();
  VideoDeadline* deadline = nullptr;
  std::unique_ptr<AudioBypass> path;
  KeyframeThrottle throttle{link};
  int keyframes = 0;

  explicit Peer(double initial_target = 10e6) {
    auto paced = std::make_unique<VideoDeadline>(initial_target, flags, link);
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

// The pacer starts at the initial target clamped to the controller's bounds, as the controller does.
TEST(VideoDeadline, PacerSettingsFromTheInitialTarget) {
  struct Case {
    double x, burst, rate, interval;
  };
  for (const Case c : {Case{10e6, 48000, 10e6, 48000}, Case{100e6, 400000, 100e6, 400000},
                       Case{60000, 48000, kMinTargetBitrate, 30000}}) {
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
// before any came), and follows the next one at rtc::Pacer::kPacingFactor times it.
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
// once its link says the viewer kept up, the viewer is served at once again. Other notices pass.
TEST(KeyframeThrottle, RepeatedRequestsBackOffAndACalmResetsIt) {
  auto link = std::make_shared<ViewerLink>();  // no keyframe seen: the back-off starts at 200 ms
  KeyframeThrottle throttle(link);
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
  auto want = [&](std::chrono::milliseconds ms) {
    ASSERT_TRUE(throttle.accept_event(rtc::KeyframeRequest{5, t0 + ms}));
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
  link->flowing_since = t0 + 9000ms;
  link->reset(t0 + 11000ms);
  want(11000ms);  // its video flowed for a second since it asked, up to this reset: at once
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{0ms, 200ms, 600ms, 1400ms, 3000ms, 5250ms, 9500ms,
                                                        9700ms, 11000ms}));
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

// Ordinary video queued behind video that was let through (the opening keyframe and the frames
// handed in while it waited) has its 150 ms from when that video left, not from its hand-in: the
// link was busy with what was let through, not falling behind.
TEST(VideoDeadline, OrdinaryVideoBehindLetThroughVideoWaitsFromWhenItLeft) {
  Peer peer;
  peer.video(513);  // a reset: the gate set, a keyframe asked for
  ASSERT_EQ(peer.keyframes, 1);
  peer.flags->clear_keyframe_gate();  // the sender, at the keyframe
  const rtc::Instant start = t0 + 5s;
  std::uint16_t sequence = 1000;
  auto hand_in = [&](rtc::Instant at, std::uint32_t timestamp, rtc::Bytes first, int count) {
    for (int i = 0; i < count; ++i) {
      rtc::Message m = rtp(kVideo, sequence++, at);
      m.rtp().timestamp = timestamp;
      std::copy(first.begin(), first.end(), m.rtp().payload.begin());
      first = {0x7C, 0x05};  // FU-A, not a start
      peer.send(std::move(m));
    }
  };
  // At 10 Mbit/s: the keyframe's 100 packets leave in about 90 ms, the 200 of the frame handed in
  // behind it (let through) in about 180 ms more. A frame handed in at 100 ms, after the keyframe
  // left, waits behind them about 170 ms, and then leaves in about 20 ms.
  hand_in(start, 3000, {0x7C, 0x85}, 100);
  hand_in(start, 6000, {0x5C, 0x81}, 200);
  std::size_t left = 0;
  for (int ms = 0; ms <= 600; ++ms) {
    const rtc::Instant now = start + std::chrono::milliseconds(ms);
    if (ms == 100) hand_in(now, 9000, {0x5C, 0x81}, 20);
    peer.tick(now);
    while (auto m = peer.path->take_outgoing()) ++left;
  }
  EXPECT_EQ(left, 320u);
  EXPECT_FALSE(peer.gated());
  EXPECT_EQ(peer.keyframes, 1);
  // What the keyframe told the link: its size, and the target it left at.
  EXPECT_EQ(peer.link->keyframe_bits, 100 * 8 * rtc::paced_size(rtp(kVideo, 0, t0)));
  EXPECT_EQ(peer.link->target_bps, 10e6);
}

// At a reset the whole frames at the backlog's head that leave within 500 ms at the target stay,
// with no deadline and not counted as flowing video; a frame whose end was not handed in goes, and
// so does everything when not one frame fits. The keyframe that opens the gate throws away what
// still drains.
TEST(VideoDeadline, AtAResetWholeFramesThatLeaveWithin500MsStayUntilTheKeyframe) {
  struct Case {
    const char* name;
    double target;
    int frames;   // whole frames of 20 packets (8896 bits each) at t0
    int partial;  // then packets of a frame whose end is not handed in
    std::size_t stay;
  };
  for (const Case& c :
       {Case{"500 ms carry 112 packets: five frames", 2e6, 10, 0, 100},
        Case{"an unfinished frame goes", 2e6, 3, 10, 60}, Case{"not one frame fits", 300e3, 10, 0, 0}}) {
    SCOPED_TRACE(c.name);
    Peer peer(c.target);
    std::uint16_t sequence = 0;
    auto hand_in = [&](rtc::Instant at, std::uint32_t timestamp, rtc::Bytes first, int count, bool end) {
      for (int i = 0; i < count; ++i) {
        rtc::Message m = rtp(kVideo, sequence++, at);
        m.rtp().timestamp = timestamp;
        m.rtp().marker = end && i == count - 1;
        std::copy(first.begin(), first.end(), m.rtp().payload.begin());
        first = {0x7C, 0x05};  // FU-A, not a start
        peer.send(std::move(m));
      }
    };
    for (int f = 0; f < c.frames; ++f) hand_in(t0, 3000 * (f + 1), {0x5C, 0x81}, 20, true);
    hand_in(t0, 3000 * (c.frames + 1), {0x5C, 0x81}, c.partial, false);
    peer.tick(t0 + 150ms);
    EXPECT_TRUE(peer.gated());
    EXPECT_EQ(peer.keyframes, 1);
    EXPECT_EQ(peer.deadline->paced_video(), c.stay);
    std::size_t left = 0;
    for (int ms = 150; ms <= 800; ++ms) {
      peer.tick(t0 + std::chrono::milliseconds(ms));
      while (auto m = peer.path->take_outgoing()) {
        EXPECT_EQ(m->rtp().sequence_number, left) << "in order, from the head";
        ++left;
      }
    }
    EXPECT_EQ(left, c.stay);
    EXPECT_EQ(peer.keyframes, 1);  // no deadline for what drains
    EXPECT_FALSE(peer.link->flowing_since);
  }
  // The keyframe comes while frames still drain: they go, it leaves first.
  Peer peer(2e6);
  std::uint16_t sequence = 0;
  auto hand_in = [&](rtc::Instant at, std::uint32_t timestamp, rtc::Bytes first, int count) {
    for (int i = 0; i < count; ++i) {
      rtc::Message m = rtp(kVideo, sequence++, at);
      m.rtp().timestamp = timestamp;
      m.rtp().marker = i == count - 1;
      std::copy(first.begin(), first.end(), m.rtp().payload.begin());
      first = {0x7C, 0x05};
      peer.send(std::move(m));
    }
  };
  for (int f = 0; f < 10; ++f) hand_in(t0, 3000 * (f + 1), {0x5C, 0x81}, 20);
  peer.tick(t0 + 150ms);
  ASSERT_EQ(peer.deadline->paced_video(), 100u);
  while (auto m = peer.path->take_outgoing()) {
  }
  peer.flags->clear_keyframe_gate();  // the sender, at the keyframe
  sequence = 1000;
  hand_in(t0 + 160ms, 90000, {0x7C, 0x85}, 30);
  EXPECT_EQ(peer.deadline->paced_video(), 30u);
  std::size_t left = 0;
  for (int ms = 160; ms <= 800; ++ms) {
    peer.tick(t0 + std::chrono::milliseconds(ms));
    while (auto m = peer.path->take_outgoing()) {
      EXPECT_GE(m->rtp().sequence_number, 1000);
      ++left;
    }
  }
  EXPECT_EQ(left, 30u);
  EXPECT_FALSE(peer.gated());
}

// A viewer whose ordinary video flows is served at once when it asks again after a second of it,
// whatever asked (here its own picture loss indications); asking more often than that still
// backs off (a request that comes while one waits joins it).
TEST(KeyframeThrottle, ASecondOfFlowingVideoResetsTheBackOff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    std::vector<std::chrono::milliseconds> passed;  // six requests from 1 s on
  };
  for (const Case& c : {Case{"once a second", 1000ms, {1000ms, 2000ms, 3000ms, 4000ms, 5000ms, 6000ms}},
                        Case{"every 300 ms", 300ms, {1000ms, 1300ms, 1700ms, 2500ms}}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    int asked = 0;
    std::vector<std::chrono::milliseconds> passed;
    std::uint16_t sequence = 0;
    for (auto ms = 0ms; ms <= 8000ms; ms += 1ms) {
      const rtc::Instant now = t0 + ms;
      if (ms.count() % 33 == 0) {  // a small ordinary frame, which leaves at once
        peer.send(rtp(kVideo, sequence++, now, 200));
        while (auto m = peer.path->take_outgoing()) {
        }
      }
      const int before = peer.keyframes;
      if (ms >= 1000ms && (ms - 1000ms) % c.every == 0ms && asked < 6) {
        ++asked;
        ASSERT_TRUE(peer.throttle.accept_event(rtc::KeyframeRequest{kVideo, now}));
      }
      peer.tick(now);
      if (peer.keyframes > before) passed.push_back(ms);
    }
    EXPECT_EQ(passed, c.passed);
  }
}

// A viewer whose video flows but that asks over and over gets keyframes no faster than the longest
// back-off allows (under half a second's worth a second, once the back-off has grown); one that
// asks once a second, a second of its video having flowed since it last asked, is served every time.
TEST(KeyframeThrottle, AViewerThatKeepsAskingGetsUnderHalfAKeyframeASecond) {
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    int most;  // passed between 10 s and 30 s
  };
  for (const Case& c :
       {Case{"every 50 ms", 50ms, 9}, Case{"every 300 ms", 300ms, 9}, Case{"once a second", 1000ms, 20}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    int passed = 0, asked = 0;
    std::uint16_t sequence = 0;
    for (auto ms = 0ms; ms < 30000ms; ms += 1ms) {
      const rtc::Instant now = t0 + ms;
      if (ms.count() % 33 == 0) {  // a small ordinary frame, which leaves at once
        peer.send(rtp(kVideo, sequence++, now, 200));
        while (auto m = peer.path->take_outgoing()) {
        }
      }
      const int before = peer.keyframes;
      if (ms >= 1000ms && (ms - 1000ms) % c.every == 0ms) {
        asked += ms >= 10000ms;
        ASSERT_TRUE(peer.throttle.accept_event(rtc::KeyframeRequest{kVideo, now}));
      }
      peer.tick(now);
      if (ms >= 10000ms) passed += peer.keyframes - before;
    }
    EXPECT_LE(passed, c.most);
    if (c.every >= 1000ms) {
      EXPECT_EQ(passed, asked);
    }
  }
}

// The back-off starts at what the viewer's link carries: four times the time its latest keyframe
// takes at its target, no less than the encoder's 200 ms and no more than 2.25 s; repeated
// requests double it from there.
TEST(KeyframeThrottle, TheBackOffStartsAtWhatTheLinkCarries) {
  struct Case {
    double keyframe_bits, target;
    std::chrono::milliseconds shortest, second;  // the first wait, the second
  };
  for (const Case& c : {Case{0, 3e6, 200ms, 400ms},            // no keyframe seen yet
                        Case{100e3, 10e6, 200ms, 400ms},       // 10 ms a keyframe
                        Case{250e3, 3e6, 334ms, 668ms},        // 83 ms a keyframe
                        Case{300e3, 1.5e6, 800ms, 1600ms},     // 200 ms a keyframe
                        Case{1.2e6, 1.5e6, 2250ms, 2250ms},    // 800 ms a keyframe
                        Case{300e3, 1000, 2250ms, 2250ms}}) {  // the target below the floor
    SCOPED_TRACE(c.keyframe_bits);
    auto link = std::make_shared<ViewerLink>();
    link->keyframe_bits = c.keyframe_bits;
    link->target_bps = c.target;
    KeyframeThrottle throttle(link);
    EXPECT_EQ(throttle.shortest(), c.shortest);
    ASSERT_TRUE(throttle.accept_event(rtc::KeyframeRequest{5, t0}));  // passes at once
    EXPECT_EQ(throttle.back_off(), c.shortest);
    ASSERT_TRUE(throttle.accept_event(rtc::KeyframeRequest{5, t0 + 1ms}));
    ASSERT_EQ(throttle.next_timer(), t0 + c.shortest);
    ASSERT_TRUE(throttle.on_timer(t0 + c.shortest));
    EXPECT_EQ(throttle.back_off(), c.second);
  }
}

// The video sender's wish becomes a KeyframeRequest for every stream at the chain's next timer,
// once; without flags or a wish, SenderKeyframeWish has no timer.
TEST(SenderKeyframeWish, TheSendersWishBecomesARequestAtTheNextTimer) {
  auto flags = std::make_shared<PeerFlags>();
  SenderKeyframeWish wish(flags);
  EXPECT_FALSE(wish.next_timer());
  flags->wish_keyframe();
  ASSERT_TRUE(wish.next_timer());
  EXPECT_LE(*wish.next_timer(), t0);
  ASSERT_TRUE(wish.on_timer(t0));
  const auto e = wish.take_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<rtc::KeyframeRequest>(*e).ssrc, 0u);
  EXPECT_EQ(std::get<rtc::KeyframeRequest>(*e).instant, t0);
  EXPECT_FALSE(wish.take_event());
  EXPECT_FALSE(wish.next_timer());
  EXPECT_FALSE(flags->keyframe_wished());
  EXPECT_FALSE(SenderKeyframeWish().next_timer());
}

// With the connection's wake installed on the flags (as the answer does), a new wish wakes the
// connection, a wish while one waits does not again, and one after the chain took the wish does.
TEST(SenderKeyframeWish, AWishWakesTheConnection) {
  for (const bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "preview" : "viewer");
    auto viewer = viewer_record(preview);
    PeerFlags* flags = &viewer->flags;
    flags->wish_keyframe();  // before the chain: taken at its first timer
    rtc::InterceptorRegistry registry;
    ASSERT_TRUE(register_peer_interceptors(registry, viewer));
    int wakes = 0;
    flags->wake_on_keyframe_wish([&] { ++wakes; });
    auto built =
        registry.build({"cname", std::make_shared<rtc::SendHistory>(), std::make_shared<rtc::RemoteReports>(),
                        std::make_shared<rtc::TransportSendLog>()});
    ASSERT_TRUE(built);
    std::vector<rtc::InterceptorEvent> out;
    rtc::InterceptorChain chain(std::move(*built), {}, [&](rtc::InterceptorEvent e) { out.push_back(e); });
    const auto requests = [&] {
      return std::count_if(out.begin(), out.end(),
                           [](const auto& e) { return std::holds_alternative<rtc::KeyframeRequest>(e); });
    };
    ASSERT_TRUE(chain.timer(t0));
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(wakes, 0);

    flags->wish_keyframe();
    flags->wish_keyframe();
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(chain.timer(t0 + 1s));  // what the wake runs; a viewer's throttle lets it by after 1 s
    EXPECT_EQ(requests(), 2);
    flags->wish_keyframe();
    EXPECT_EQ(wakes, 2);
  }
}

TEST(PeerInterceptors, TheControllerIsBounded) {
  EXPECT_EQ(congestion_settings(100).start_bps, 300000);
  EXPECT_EQ(congestion_settings(1e9).start_bps, 150000000);
  EXPECT_EQ(congestion_settings(10e6).start_bps, 10e6);
  EXPECT_EQ(congestion_settings(10e6).min_bps, 300000);
  EXPECT_EQ(congestion_settings(10e6).max_bps, 150000000);
}

// From the wire inwards: a viewer's chain is the controller, the paced path, the default set,
// SenderKeyframeWish and the throttle; the preview's the default set and SenderKeyframeWish.
TEST(PeerInterceptors, ViewersGetTheControllerThePacedPathAndTheThrottleThePreviewDoesNot) {
  rtc::InterceptorRegistry viewer, preview, defaults;
  ASSERT_TRUE(register_peer_interceptors(viewer, viewer_record(false)));
  ASSERT_TRUE(register_peer_interceptors(preview, viewer_record(true)));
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
  EXPECT_TRUE(dynamic_cast<SenderKeyframeWish*>(v[v.size() - 2].get()));
  EXPECT_TRUE(dynamic_cast<KeyframeThrottle*>(v.back().get()));
  auto previews = preview.build(context);
  ASSERT_TRUE(previews);
  ASSERT_EQ(previews->size(), defaults.size() + 1);
  EXPECT_TRUE(dynamic_cast<SenderKeyframeWish*>(previews->back().get()));
}

// The chain a viewer's connection runs, built from the registry: the controller's target reaches
// the pacer and the application end, and a picture loss read from the wire becomes a keyframe
// request there, a repeated one only after the throttle's back-off.
TEST(PeerInterceptors, TheViewersChainCarriesTheTargetToThePacerAndKeyframeRequestsThroughTheThrottle) {
  const auto record = viewer_record(false, 125000);
  PeerFlags* flags = &record->flags;
  rtc::InterceptorRegistry registry;
  ASSERT_TRUE(register_peer_interceptors(registry, record));
  auto built =
      registry.build({"cname", std::make_shared<rtc::SendHistory>(), std::make_shared<rtc::RemoteReports>(),
                      std::make_shared<rtc::TransportSendLog>()});
  ASSERT_TRUE(built);
  const auto* bypass = dynamic_cast<const AudioBypass*>((*built)[1].get());
  ASSERT_TRUE(bypass);
  const auto* deadline = dynamic_cast<const VideoDeadline*>(&bypass->paced());
  ASSERT_TRUE(deadline);
  std::vector<rtc::InterceptorEvent> out;
  rtc::InterceptorChain chain(std::move(*built), {}, [&](rtc::InterceptorEvent e) { out.push_back(e); });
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

  // The video sender's wish takes the same way, through the throttle: 400 ms after the last.
  flags->wish_keyframe();
  passed.reset();
  for (auto ms = 211ms; ms <= 700ms && !passed; ms += 1ms) {
    if (auto due = chain.next_timer(); due && *due <= t0 + ms) {
      ASSERT_TRUE(chain.timer(t0 + ms));
    }
    if (requests() == 3) passed = ms;
  }
  EXPECT_EQ(passed, 610ms);
  EXPECT_FALSE(flags->keyframe_wished());
}

}  // namespace
}  // namespace kilu::media
