// The peers' RTP senders: the rules as tables, then each sender run on packets put into its
// broadcast beforehand, writing to a track whose connection records what it is given.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "fakes.h"
#include "media/media_session.h"
#include "media/peer_senders.h"
#include "rtc/default_interceptors.h"

namespace kilu::media {
namespace {

using namespace std::chrono_literals;
using capture::Clock;
using capture::Instant;

TEST(SenderRules, Staleness) {
  const Instant t0 = Clock::now();
  EXPECT_FALSE(packet_stale(t0, t0 + 100ms, kAudioStaleAfter));
  EXPECT_TRUE(packet_stale(t0, t0 + 100ms + 1ns, kAudioStaleAfter));
  EXPECT_FALSE(packet_stale(t0, t0 + 150ms, kVideoStaleAfter));
  EXPECT_TRUE(packet_stale(t0, t0 + 150ms + 1ns, kVideoStaleAfter));
}

TEST(SenderRules, AudioSamples) {
  EXPECT_EQ(audio_samples(20ms), 960u);
  EXPECT_EQ(audio_samples(0ns), 0u);
  EXPECT_EQ(audio_samples(std::chrono::nanoseconds(-5)), 0u);
  // 0.5 sample = 10416.67 ns rounds up; 0.49 sample rounds down.
  EXPECT_EQ(audio_samples(std::chrono::nanoseconds(10417)), 1u);
  EXPECT_EQ(audio_samples(std::chrono::nanoseconds(10200)), 0u);
  EXPECT_EQ(audio_samples(std::chrono::hours(100000)), 4294967295u);
  EXPECT_EQ(missed_audio_samples(3), 2880u);
  EXPECT_EQ(missed_audio_samples(4473925), static_cast<std::uint32_t>(4473925ull * 960));
}

TEST(SenderRules, VideoClockNeverRepeatsATimestamp) {
  const Instant t0 = Clock::now();
  VideoClock clock;
  struct Step {
    Instant captured;
    std::uint32_t advance;
  };
  const Step steps[] = {
      {t0, 0},                        // the first frame starts the clock
      {t0 + 1s, 90000},               // one second later
      {t0 + 1s, 1},                   // same instant: one tick on, never the same timestamp
      {t0 + 500ms, 1},                // earlier than the one before: still one tick on
      {t0 + 2s, 90000 - 2},           // back on the capture clock
      {t0 + 2s + 11111ns, 0 + 1},     // 0.99 ticks: rounded down, lifted to one
      {t0 + 3s + 16666667ns, 91499},  // 60 fps frame one second later
  };
  for (const auto& s : steps) EXPECT_EQ(advance_video_clock(clock, s.captured), s.advance);
}

// A track whose connection keeps every packet, or refuses them from some point on. `on_write` runs
// at each packet kept, as the connection's strand may do meanwhile.
struct RecordingOwner final : rtc::Track::Owner {
  std::vector<rtc::RtpPacket> packets;
  std::vector<Instant> written_at;
  std::size_t refuse_after = SIZE_MAX;
  std::function<void(const rtc::RtpPacket&)> on_write;
  Status write_rtp(const rtc::Track&, rtc::RtpPacket packet) override {
    if (packets.size() >= refuse_after) return Error("Conexão encerrada");
    if (on_write) on_write(packet);
    packets.push_back(std::move(packet));
    written_at.push_back(Clock::now());
    return ok_status();
  }
};

// One peer, H.264, of its own session or of `shared`: a viewer, or the preview.
struct Fixture {
  explicit Fixture(bool preview = false, std::shared_ptr<MediaSession> shared = nullptr)
      : session(shared ? std::move(shared)
                       : *make_media_session({"native-9", {CodecKind::h264}, Options{}, nullptr})),
        viewer(std::make_shared<Viewer>(preview ? "preview" : "viewer", session->session_id(), session, sink,
                                        CodecKind::h264, preview)),
        flags(viewer, &viewer->flags) {}

  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::shared_ptr<rtc::Track> track = std::make_shared<rtc::Track>(rtc::LocalTrackInfo{}, owner);
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<MediaSession> session;
  std::shared_ptr<Viewer> viewer;
  std::shared_ptr<PeerFlags> flags;

  static MediaPacket packet(CodecKind kind, Instant at, bool keyframe = false, std::uint8_t tag = 0) {
    return MediaPacket{
        20ms, at,
        std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 1, 0x65, tag}),
        keyframe, kind};
  }
  static std::shared_ptr<rtc::RtpPacketizer> packetizer(std::uint32_t clock, const char* mime) {
    return std::make_shared<rtc::RtpPacketizer>(rtc::RtpPacketizerConfig{1200, 96, 1234, clock, 0, 1000},
                                                rtc::make_payloader(mime));
  }
  std::vector<std::uint32_t> timestamps() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : owner->packets) out.push_back(p.timestamp);
    return out;
  }
};

void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  io.run();
}

TEST(AudioSender, SkipsAdvanceTheTimeline) {
  Fixture f;
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  AudioSender s{f.viewer, channel->subscribe(), Fixture::packetizer(48000, "audio/opus"), f.track};
  const Instant now = Clock::now();
  channel->send(Fixture::packet(CodecKind::opus, now));
  channel->send(Fixture::packet(CodecKind::opus, now - 500ms));  // stale: skipped, 960 on
  // Stamped with its first frame 150 ms ago but handed on 10 ms ago: the limit counts from then.
  auto block = Fixture::packet(CodecKind::opus, now - 150ms);
  block.handed_on_after = 140ms;
  channel->send(block);
  channel->send(Fixture::packet(CodecKind::opus, now));
  channel->close();
  run(send_audio_to_peer(std::move(s)));
  EXPECT_EQ(f.timestamps(), (std::vector<std::uint32_t>{1000, 1000 + 960 * 2, 1000 + 960 * 3}));
}

TEST(AudioSender, LagAndHiddenPreview) {
  Fixture f(true);
  auto channel = runtime::Broadcast<MediaPacket>::create(2);
  AudioSender s{f.viewer, channel->subscribe(), Fixture::packetizer(48000, "audio/opus"), f.track};
  f.session->set_preview_visible(false);
  for (int i = 0; i < 5; ++i) channel->send(Fixture::packet(CodecKind::opus, Clock::now()));  // 3 missed
  channel->close();
  run(send_audio_to_peer(std::move(s)));
  EXPECT_TRUE(f.owner->packets.empty());

  // The same with the preview shown: 2880 for the three missed, then both kept packets go out.
  Fixture g(true);
  auto shown = runtime::Broadcast<MediaPacket>::create(2);
  AudioSender t{g.viewer, shown->subscribe(), Fixture::packetizer(48000, "audio/opus"), g.track};
  for (int i = 0; i < 5; ++i) shown->send(Fixture::packet(CodecKind::opus, Clock::now()));
  shown->close();
  run(send_audio_to_peer(std::move(t)));
  EXPECT_EQ(g.timestamps(), (std::vector<std::uint32_t>{1000 + 2880, 1000 + 2880 + 960}));
}

TEST(AudioSender, EndsOnClosedPeerAndFailedWrite) {
  Fixture f;
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  f.flags->set_peer_closed();
  AudioSender s{f.viewer, channel->subscribe(), Fixture::packetizer(48000, "audio/opus"), f.track};
  channel->send(Fixture::packet(CodecKind::opus, Clock::now()));
  run(send_audio_to_peer(std::move(s)));  // ends although the channel stays open
  EXPECT_TRUE(f.owner->packets.empty());

  Fixture g;
  g.owner->refuse_after = 1;
  AudioSender t{g.viewer, channel->subscribe(), Fixture::packetizer(48000, "audio/opus"), g.track};
  for (int i = 0; i < 3; ++i) channel->send(Fixture::packet(CodecKind::opus, Clock::now()));
  run(send_audio_to_peer(std::move(t)));  // the second write fails and ends it, channel open
  EXPECT_EQ(g.owner->packets.size(), 1u);
  EXPECT_TRUE(g.sink->sessions().empty());
}

VideoSenderOptions video_sender(Fixture& f, runtime::Broadcast<MediaPacket>& channel) {
  return {.viewer = f.viewer,
          .track = f.track,
          .packetizer = Fixture::packetizer(90000, "video/H264"),
          .subscription = channel.subscribe(),
          .end_flag = f.session->broadcast().end_flag()};
}

TEST(VideoSender, CodecStalenessAndTheKeyframeGate) {
  Fixture f;
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  auto s = video_sender(f, *channel);
  const auto keyframes = f.session->broadcast().keyframe_requests();
  const Instant t0 = Clock::now();
  channel->send(Fixture::packet(CodecKind::h264, t0, false, 1));         // sent: the gate starts open
  channel->send(Fixture::packet(CodecKind::av1, t0 + 10ms, true, 2));    // another codec: dropped
  channel->send(Fixture::packet(CodecKind::h264, t0 - 1s, true, 3));     // stale: gate, keyframe wished
  channel->send(Fixture::packet(CodecKind::h264, t0 + 40ms, false, 4));  // held back by the gate
  channel->send(Fixture::packet(CodecKind::h264, t0 + 50ms, true, 5));   // keyframe: opens the gate
  channel->send(Fixture::packet(CodecKind::h264, t0 + 50ms, false, 6));  // same instant: one tick on
  channel->close();
  run(send_video_to_peer(std::move(s)));
  std::vector<std::uint8_t> tags;
  for (const auto& p : f.owner->packets) tags.push_back(p.payload.back());
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 5, 6}));
  EXPECT_EQ(f.timestamps(), (std::vector<std::uint32_t>{1000, 1000 + 4500, 1000 + 4501}));
  EXPECT_EQ(f.session->broadcast().keyframe_requests(), keyframes);  // asked through the peer's chain
  EXPECT_TRUE(f.flags->keyframe_wished());
  EXPECT_FALSE(f.flags->keyframe_gate());
  EXPECT_TRUE(f.flags->peer_closed());  // the finish marks the peer closed
  EXPECT_TRUE(f.sink->sessions().empty());
}

// Hands `count` packets captured `every` apart from `start` to the senders, each `delays` (cycled)
// after its capture, in order, as a busy machine does.
boost::asio::awaitable<void> hand_on_late(std::shared_ptr<runtime::Broadcast<MediaPacket>> channel,
                                          CodecKind kind, Instant start, std::chrono::milliseconds every,
                                          int count, std::vector<std::chrono::milliseconds> delays) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int k = 0; k < count; ++k) {
    const Instant captured = start + k * every;
    timer.expires_at(captured + delays[static_cast<std::size_t>(k) % delays.size()]);
    co_await timer.async_wait(boost::asio::use_awaitable);
    channel->send(Fixture::packet(kind, captured, k == 0));
  }
  channel->close();
}

// How far off the capture clock (ms) is the sender report a connection makes right after each
// packet it was written: the first packet's timestamp (the packetiser's first, 1000) stands for
// `first`.
std::vector<double> report_offsets(const RecordingOwner& owner, std::uint32_t clock_rate, Instant first) {
  auto history = std::make_shared<rtc::SendHistory>();
  rtc::SenderReporter reporter("cname", history, [] { return std::uint64_t{0}; });
  reporter.local_stream_added({.ssrc = 1234, .clock_rate = clock_rate});
  std::vector<double> off;
  for (std::size_t i = 0; i < owner.packets.size(); ++i) {
    const rtc::RtpPacket& packet = owner.packets[i];
    const Instant now = owner.written_at[i];
    history->record(packet, packet.captured_at.value_or(now), false);
    EXPECT_TRUE(reporter.on_timer(now));
    while (auto out = reporter.take_outgoing()) {
      for (const auto& p : out->rtcp()) {
        const auto* sr = std::get_if<rtc::SenderReport>(&p);
        if (!sr) continue;
        const auto expected = 1000 + static_cast<std::uint32_t>(std::llround(
                                         std::chrono::duration<double>(now - first).count() * clock_rate));
        off.push_back(static_cast<std::int32_t>(sr->rtp_time - expected) * 1000.0 / clock_rate);
      }
    }
  }
  return off;
}

// Audio and video handed to their senders late, by a fixed delay or a varying one: every sender
// report of either stream still maps RTP time to the capture clock, so the two stay in sync.
TEST(Senders, ReportsFollowTheCaptureClockWhateverTheDelayBeforeSending) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> delays;
  };
  for (const Case& c : {Case{"a fixed delay", {30ms}}, Case{"jitter", {5ms, 50ms, 15ms, 35ms, 0ms, 25ms}}}) {
    SCOPED_TRACE(c.name);
    Fixture audio, video;
    auto audio_channel = runtime::Broadcast<MediaPacket>::create(16);
    auto video_channel = runtime::Broadcast<MediaPacket>::create(16);
    AudioSender a{audio.viewer, audio_channel->subscribe(), Fixture::packetizer(48000, "audio/opus"),
                  audio.track};
    auto v = video_sender(video, *video_channel);
    const Instant start = Clock::now() + 20ms;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, send_audio_to_peer(std::move(a)), boost::asio::detached);
    boost::asio::co_spawn(io, send_video_to_peer(std::move(v)), boost::asio::detached);
    boost::asio::co_spawn(io, hand_on_late(audio_channel, CodecKind::opus, start, 20ms, 15, c.delays),
                          boost::asio::detached);
    boost::asio::co_spawn(io, hand_on_late(video_channel, CodecKind::h264, start, 33ms, 9, c.delays),
                          boost::asio::detached);
    io.run();
    // A busy machine may make one go stale; what went out is what the reports are made from.
    ASSERT_GE(audio.owner->packets.size(), 10u);
    ASSERT_GE(video.owner->packets.size(), 6u);
    for (const auto& [stream, offsets] : {std::pair{"audio", report_offsets(*audio.owner, 48000, start)},
                                          std::pair{"video", report_offsets(*video.owner, 90000, start)}}) {
      ASSERT_FALSE(offsets.empty()) << stream;
      double worst = 0;
      for (const double off : offsets) worst = std::max(worst, std::abs(off));
      EXPECT_LT(worst, 1.0) << stream << ": a report " << worst << " ms off the capture clock";
    }
  }
}

// The chain may throw the backlog away and set the gate on the connection's strand while the
// sender writes a frame that passed, keyframe or not: only the next keyframe opens the gate again,
// since what follows refers to pictures that were thrown away.
TEST(VideoSender, AGateSetWhileAFrameIsSentStaysUntilAKeyframe) {
  for (const bool keyframe : {false, true}) {
    SCOPED_TRACE(keyframe ? "set while a keyframe is sent" : "set while an ordinary frame is sent");
    Fixture f;
    f.owner->on_write = [&](const rtc::RtpPacket& p) {
      if (p.payload.back() == 2) f.flags->set_keyframe_gate();
    };
    auto channel = runtime::Broadcast<MediaPacket>::create(16);
    auto s = video_sender(f, *channel);
    const Instant t0 = Clock::now() + 1s;  // fresh however slow the machine
    channel->send(Fixture::packet(CodecKind::h264, t0, true, 1));
    channel->send(Fixture::packet(CodecKind::h264, t0 + 10ms, keyframe, 2));  // the gate set as it goes
    channel->send(Fixture::packet(CodecKind::h264, t0 + 20ms, false, 3));     // held back
    channel->send(Fixture::packet(CodecKind::h264, t0 + 30ms, true, 4));      // opens the gate
    channel->send(Fixture::packet(CodecKind::h264, t0 + 40ms, false, 5));
    channel->close();
    run(send_video_to_peer(std::move(s)));
    std::vector<std::uint8_t> tags;
    for (const auto& p : f.owner->packets) tags.push_back(p.payload.back());
    EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 2, 4, 5}));
    EXPECT_FALSE(f.flags->keyframe_wished());  // the chain that set the gate asked for the keyframe
  }
}

// A paused viewer gets nothing, asks for nothing, and a keyframe it missed does not open its gate.
TEST(VideoSender, PausedPeerSendsNothingAndKeepsItsGate) {
  Fixture f;
  f.flags->pause();
  const auto keyframes = f.session->broadcast().keyframe_requests();
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  auto s = video_sender(f, *channel);
  channel->send(Fixture::packet(CodecKind::h264, Clock::now(), true, 1));
  channel->send(Fixture::packet(CodecKind::h264, Clock::now() - 1s, false, 2));  // stale
  channel->close();
  run(send_video_to_peer(std::move(s)));
  EXPECT_TRUE(f.owner->packets.empty());
  EXPECT_EQ(f.session->broadcast().keyframe_requests(), keyframes);
  EXPECT_FALSE(f.flags->keyframe_wished());
  EXPECT_TRUE(f.flags->keyframe_gate());
}

// The sender's keyframe requests are its peer's own: wished in the peer's flags for its chain (and
// a viewer's back-off), never asked of the encoder directly, and once per gate: while it waits for
// the keyframe already asked for, a stale packet is dropped without asking again.
TEST(VideoSender, AsksThroughThePeersChainOncePerGate) {
  Fixture f;
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, send_video_to_peer(video_sender(f, *channel)), boost::asio::detached);
  const auto keyframes = f.session->broadcast().keyframe_requests();
  const struct {
    bool stale, keyframe;
    std::uint8_t tag;
    bool wished, gated;
  } steps[] = {
      {false, false, 1, false, false},  // sent
      {true, false, 2, true, true},     // stale: gated, a keyframe wished
      {true, false, 3, false, true},    // gated: dropped, nothing asked again
      {false, false, 4, false, true},   // gated: dropped
      {true, true, 5, true, true},      // a stale keyframe does not open the gate: wished again
      {false, true, 6, false, false},   // the keyframe: sent, the gate open
      {false, false, 7, false, false},  // sent
  };
  const Instant t0 = Clock::now() + 1s;  // fresh however slow the machine
  for (const auto& step : steps) {
    SCOPED_TRACE(int(step.tag));
    const Instant at = step.stale ? Clock::now() - 1s : t0 + step.tag * 10ms;
    channel->send(Fixture::packet(CodecKind::h264, at, step.keyframe, step.tag));
    io.poll();
    EXPECT_EQ(f.flags->take_keyframe_wish(), step.wished);
    EXPECT_EQ(f.flags->keyframe_gate(), step.gated);
  }
  channel->close();
  io.run();
  std::vector<std::uint8_t> tags;
  for (const auto& p : f.owner->packets) tags.push_back(p.payload.back());
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 6, 7}));
  EXPECT_EQ(f.session->broadcast().keyframe_requests(), keyframes);
}

TEST(VideoSender, LagHoldsBackUntilAKeyframe) {
  Fixture f;
  auto channel = runtime::Broadcast<MediaPacket>::create(2);
  auto s = video_sender(f, *channel);
  for (std::uint8_t i = 1; i <= 4; ++i)
    channel->send(Fixture::packet(CodecKind::h264, Clock::now(), false, i));
  channel->send(Fixture::packet(CodecKind::h264, Clock::now(), true, 5));
  channel->close();
  const auto keyframes = f.session->broadcast().keyframe_requests();
  run(send_video_to_peer(std::move(s)));
  ASSERT_EQ(f.owner->packets.size(), 1u);
  EXPECT_EQ(f.owner->packets[0].payload.back(), 5);
  // The lag asked for that keyframe through the peer's chain, not of the encoder.
  EXPECT_TRUE(f.flags->keyframe_wished());
  EXPECT_EQ(f.session->broadcast().keyframe_requests(), keyframes);
}

TEST(VideoSender, FailedWriteEndsThePeerOnceAndLeavesANewEntryAlone) {
  Fixture f;
  f.owner->refuse_after = 0;
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  // The table's entry under this id holds another connection (a new answer replaced this peer).
  PeerEntry replacement;
  replacement.viewer =
      std::make_shared<Viewer>("viewer", "native-9", f.session, nullptr, CodecKind::h264, false);
  int other_connection = 0;  // stands for another connection object; never used as one
  replacement.peer_connection = std::shared_ptr<rtc::PeerConnection>(
      std::shared_ptr<void>(), reinterpret_cast<rtc::PeerConnection*>(&other_connection));
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto table = co_await f.session->peer_table().lock();
          (*table)["viewer"] = replacement;
          update_codec_demand(*f.session, *table);
        },
        boost::asio::detached);
    io.run();
  }
  auto s = video_sender(f, *channel);
  channel->send(Fixture::packet(CodecKind::h264, Clock::now()));
  run(send_video_to_peer(std::move(s)));
  ASSERT_EQ(f.sink->sessions().size(), 1u);
  EXPECT_EQ(
      f.sink->sessions()[0],
      R"({"kind":"peer-disconnected","message":"A conexão com o espectador foi encerrada.","session":"native-9"})");
  EXPECT_TRUE(f.session->broadcast().codec_wanted(CodecKind::h264));  // the new entry stays

  // On an ended session a failed write says nothing.
  Fixture g;
  g.owner->refuse_after = 0;
  auto t = video_sender(g, *channel);
  channel->send(Fixture::packet(CodecKind::h264, Clock::now()));
  g.session->end();
  run(send_video_to_peer(std::move(t)));
  EXPECT_TRUE(g.sink->sessions().empty());
}

TEST(VideoSender, HiddenPreviewSendsNothingViewersUnaffected) {
  Fixture f(true);
  f.session->set_preview_visible(false);
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  auto preview = video_sender(f, *channel);
  Fixture g(false, f.session);
  auto viewer = video_sender(g, *channel);
  channel->send(Fixture::packet(CodecKind::h264, Clock::now()));
  channel->close();
  run(send_video_to_peer(std::move(preview)));
  run(send_video_to_peer(std::move(viewer)));
  EXPECT_TRUE(f.owner->packets.empty());
  EXPECT_EQ(g.owner->packets.size(), 1u);
}

// A preview hidden and shown again starts again on a keyframe: the pictures sent before the
// keyframe that showing it asks for would refer to the ones it missed.
TEST(VideoSender, ShownAgainPreviewStartsOnAKeyframe) {
  Fixture f(true);
  auto channel = runtime::Broadcast<MediaPacket>::create(16);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, send_video_to_peer(video_sender(f, *channel)), boost::asio::detached);
  const struct {
    bool visible;
    bool keyframe;
    std::uint8_t tag;
  } steps[] = {
      {true, true, 1},    // shown: sent
      {true, false, 2},   // sent
      {false, false, 3},  // hidden: dropped
      {true, false, 4},   // shown again, no keyframe yet: held back
      {true, true, 5},    // the keyframe: sent, and what follows
      {true, false, 6},
  };
  const Instant t0 = Clock::now();
  for (const auto& step : steps) {
    f.session->set_preview_visible(step.visible);
    channel->send(Fixture::packet(CodecKind::h264, t0 + step.tag * 10ms, step.keyframe, step.tag));
    io.poll();
  }
  channel->close();
  io.run();
  std::vector<std::uint8_t> tags;
  for (const auto& p : f.owner->packets) tags.push_back(p.payload.back());
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 2, 5, 6}));
}

}  // namespace
}  // namespace kilu::media
