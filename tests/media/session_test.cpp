// The session record: codec demand and the preview's codec, the peers' page events, the timer
// guard's count, and where the capture stop runs when the last reference goes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "fakes.h"
#include "media/media_session.h"
#include "media/peer_events.h"
#include "media/timer_resolution.h"
#include "runtime/runtime.h"
#include "support/polling.h"

namespace kilu::media {
namespace {

using testing::FakeBackend;
using testing::RecordingSink;

// Checks the media session record and its helpers through small fixtures. Codec demand, the codec
// in use and the preview's codec switch are derived from peer tables, including the events sent to
// the page. Further tests cover the JSON event shapes, how connection states set a viewer's flags,
// and how the shared timer guard counts live sessions. Options updates are checked as they reach
// the capture side, along with the thread on which dropping the last reference stops capture. A
// broadcast channel is shown to close only when its last sender copy goes.
Options options() {
  return Options{1080, 60, 8'000'000, false, std::nullopt, std::nullopt};
}

// Every session is "native-7" offering H.264 and AV1; the runtime and timer guard are passed
// through so the destruction and timer tests can watch them.
std::shared_ptr<MediaSession> new_session(runtime::Runtime* rt = nullptr,
                                          std::shared_ptr<TimerResolution> timer = nullptr) {
  auto made = make_media_session({"native-7", {CodecKind::h264, CodecKind::av1}, options(), rt, timer});
  EXPECT_TRUE(made);
  return *made;
}

// A peer with no connection and a viewer with no session or sink: the demand helpers read only its
// codec and preview flag.
PeerEntry entry(CodecKind codec, bool preview) {
  return {nullptr, std::make_shared<Viewer>("peer", "native-7", std::weak_ptr<MediaSession>(), nullptr, codec,
                                            preview)};
}

// For example, an H.264 viewer plus a hidden AV1 preview wants H.264 only, since a hidden preview
// adds no demand; the codec in use and the preview's switch are still H.264.
TEST(CodecDemand, Table) {
  const auto H = CodecKind::h264;
  const auto A = CodecKind::av1;
  struct Case {
    std::vector<std::pair<CodecKind, bool>> peers;  // codec, preview
    bool visible;
    bool h264, av1;
    std::optional<CodecKind> in_use, preview_switch;
  };
  const Case cases[] = {
      {{}, true, false, false, std::nullopt, std::nullopt},
      {{{A, true}}, true, false, true, std::nullopt, std::nullopt},
      {{{A, true}}, false, false, false, std::nullopt, std::nullopt},
      {{{H, false}, {A, true}}, true, true, true, H, H},
      {{{H, false}, {A, true}}, false, true, false, H, H},
      {{{A, false}, {H, true}}, true, true, true, A, A},
      {{{A, false}, {H, false}, {A, true}}, true, true, true, H, H},  // H.264 viewers win
      {{{A, false}, {A, true}}, true, false, true, A, std::nullopt},
  };
  for (const auto& c : cases) {
    auto session = new_session();
    session->set_preview_visible(c.visible);
    PeerTable table;
    // The peer count is streamed with each failed expectation to tell the rows apart.
    int n = 0;
    for (auto [codec, preview] : c.peers) table["p" + std::to_string(n++)] = entry(codec, preview);
    update_codec_demand(*session, table);
    EXPECT_EQ(session->broadcast().codec_wanted(H), c.h264) << n;
    EXPECT_EQ(session->broadcast().codec_wanted(A), c.av1) << n;
    EXPECT_EQ(codec_in_use(table), c.in_use) << n;
    EXPECT_EQ(preview_codec_change(table), c.preview_switch) << n;
    RecordingSink sink;
    // One preview-codec event goes out only when preview_codec_change names a codec, carrying that
    // codec's name as its message.
    notify_preview_codec(*session, &sink, table);
    if (c.preview_switch) {
      ASSERT_EQ(sink.sessions().size(), 1u);
      EXPECT_EQ(sink.sessions()[0], std::string(R"({"kind":"preview-codec","message":")") +
                                        std::string(capture::codec_name(*c.preview_switch)) +
                                        R"(","session":"native-7"})");
    } else {
      EXPECT_TRUE(sink.sessions().empty());
    }
  }
}

// Keys come out in sorted order with no spaces, and an absent usernameFragment is written as null.
TEST(SessionEvents, SortedCompactJson) {
  EXPECT_EQ(
      session_event_json("native-3", "ended", "A janela foi fechada ou a transmissão terminou."),
      R"({"kind":"ended","message":"A janela foi fechada ou a transmissão terminou.","session":"native-3"})");
  rtc::IceCandidate c{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, std::nullopt, std::nullopt};
  EXPECT_EQ(candidate_event_json("native-3", "v1", c),
            R"({"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMLineIndex":0,)"
            R"("sdpMid":"0","usernameFragment":null},"kind":"candidate","peer":"v1","session":"native-3"})");
  // The url key appears once the candidate has one.
  c.url = "stun:s.example";
  EXPECT_NE(candidate_event_json("native-3", "v1", c).find(R"("url":"stun:s.example")"), std::string::npos);
}

// Jobs here complete without outside input, so io.run returns once the job ends.
void run_job(rtc::Job job) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(job), boost::asio::detached);
  io.run();
}

TEST(PeerEvents, ConnectionStatesAndSilence) {
  auto sink = std::make_shared<RecordingSink>();
  auto viewer = std::make_shared<Viewer>("viewer", "native-2", std::weak_ptr<MediaSession>(), sink,
                                         CodecKind::h264, false);
  PeerFlags* flags = &viewer->flags;
  capture::Broadcast broadcast;
  // Whether a keyframe was asked for since the last look.
  std::uint64_t seen = 0;
  // Swaps the last seen request count for the current one: seen 0 and count 1 gives true, and the
  // next call with count still 1 gives false.
  auto keyframes = [&] {
    const auto now = broadcast.keyframe_requests();
    return std::exchange(seen, now) != now;
  };
  // Connection events for this viewer, able to request keyframes from the broadcast.
  SessionPeerEvents events(viewer, broadcast.keyframe());

  run_job(events.on_connection_state_change(rtc::PeerConnectionState::connected));
  EXPECT_TRUE(keyframes());
  EXPECT_FALSE(flags->peer_closed());
  // A silent viewer's video is paused, and resumes at a keyframe once it speaks again.
  run_job(events.on_connection_state_change(rtc::PeerConnectionState::disconnected));
  EXPECT_FALSE(flags->peer_closed());
  EXPECT_TRUE(flags->paused());
  EXPECT_TRUE(flags->keyframe_gate());
  EXPECT_FALSE(keyframes());
  run_job(events.on_connection_state_change(rtc::PeerConnectionState::connected));
  EXPECT_FALSE(flags->paused());
  EXPECT_TRUE(flags->keyframe_gate());
  EXPECT_TRUE(keyframes());
  // A failed connection marks the peer closed.
  run_job(events.on_connection_state_change(rtc::PeerConnectionState::failed));
  EXPECT_TRUE(flags->peer_closed());
  // One page event for each of the four state changes: connected, disconnected, connected, failed.
  ASSERT_EQ(sink->peers().size(), 4u);
  EXPECT_EQ(sink->peers()[0],
            R"({"kind":"connection","peer":"viewer","session":"native-2","state":"connected"})");

  // Closed by the program: the flags still follow, the page hears nothing more.
  auto closed = std::make_shared<Viewer>("viewer", "native-2", std::weak_ptr<MediaSession>(), sink,
                                         CodecKind::h264, false);
  PeerFlags* flags2 = &closed->flags;
  SessionPeerEvents closing(closed, broadcast.keyframe());
  // Silencing first is what keeps the candidate and the closed state off the page.
  closed->silence();
  run_job(closing.on_ice_candidate(rtc::IceCandidate{"candidate:x", {}, {}, {}, {}}));
  run_job(closing.on_connection_state_change(rtc::PeerConnectionState::closed));
  EXPECT_TRUE(flags2->peer_closed());
  EXPECT_EQ(sink->peers().size(), 4u);
}

TEST(TimerResolution, CountsRecordsNotStarts) {
  int raised = 0, restored = 0;
  bool refuse = false;
  auto timer = std::make_shared<TimerResolution>(TimerResolution::Platform{[&] {
                                                                             ++raised;
                                                                             return !refuse;
                                                                           },
                                                                           [&] { ++restored; }});
  // Two sessions share one guard, giving two holders but a single raise.
  auto a = new_session(nullptr, timer);
  auto b = new_session(nullptr, timer);
  EXPECT_EQ(timer->holders(), 2u);
  EXPECT_EQ(raised, 1);  // the first record raises it
  a.reset();
  EXPECT_EQ(timer->holders(), 1u);
  EXPECT_EQ(restored, 0);
  b.reset();
  EXPECT_EQ(timer->holders(), 0u);
  EXPECT_EQ(restored, 1);  // the last one restores it

  // A system that refuses: no record.
  refuse = true;
  // With refuse set, the first holder raises again and is refused, so no session is made and the
  // holder count stays at zero.
  auto made = make_media_session({"native-8", {CodecKind::h264}, options(), nullptr, timer});
  EXPECT_EQ(made.message(), "Não foi possível preparar os temporizadores da transmissão");
  EXPECT_EQ(timer->holders(), 0u);
}

TEST(SessionOptions, QualityReachesTheCaptureSide) {
  auto session = new_session();
  // The fps and bitrate changes must reach the broadcast; the room must not.
  Options changed = options();
  changed.bitrate = 2'000'000;
  changed.fps = 30;
  changed.room = "KILU-ABCDEF";
  session->set_options(changed);
  Options expected = changed;
  expected.room = std::nullopt;  // a quality change carries the capture settings only
  EXPECT_EQ(session->options(), expected);
  // The broadcast's video options take their three fields from the changed Options.
  EXPECT_EQ(session->broadcast().options(), (capture::VideoOptions{1080, 30, 2'000'000}));
  EXPECT_FALSE(session->has_audio());
  EXPECT_EQ(session->broadcast().keyframe_requests(), 1u);  // asked for at creation
}

// Dropping the last reference on a worker thread of the runtime moves the capture stop (which
// joins threads) to the blocking pool; elsewhere it runs in place.
TEST(SessionDestruction, CaptureStopLeavesTheWorkerThreads) {
  // With one worker thread and one blocking thread, the stop's thread can be told apart from both
  // the worker and the test thread.
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  FakeBackend backend;
  auto session = new_session(&rt);
  ASSERT_TRUE(session->start_capture(backend, {capture::CaptureTarget{false, 1}, false},
                                     capture::VideoEncoderOpener{}));

  // The worker's thread id is sent back before the reset, so the test knows it before the stop
  // starts.
  std::promise<std::thread::id> worker;
  rt.spawn([](std::shared_ptr<MediaSession> s,
              std::promise<std::thread::id>& done) -> boost::asio::awaitable<void> {
    done.set_value(std::this_thread::get_id());
    // This is the last reference, so it is released on the worker thread.
    s.reset();
    co_return;
  }(std::move(session), worker));
  const auto worker_id = worker.get_future().get();
  // The stop runs on another thread, so this polls every 5 ms for up to ten seconds until the fake
  // capture reports it stopped.
  ASSERT_TRUE(polling::until([&] { return backend.capture->stopped.load(); }, std::chrono::seconds(10),
                             std::chrono::milliseconds(5)));
  std::thread::id stopped_on;
  {
    // The stop marks itself stopped before it records its thread, both under this lock.
    std::lock_guard lock(backend.capture->mutex);
    stopped_on = backend.capture->stopped_on;
  }
  // The stop left the worker thread for the blocking pool.
  EXPECT_NE(stopped_on, worker_id);
  EXPECT_NE(stopped_on, std::this_thread::get_id());
  rt.shutdown();
}

TEST(BroadcastSenderHold, ClosesWhenTheLastHolderGoes) {
  auto channel = runtime::Broadcast<int>::create(2);
  auto receiver = channel->subscribe();
  // Copies of a BroadcastSender share one hold on the channel, and the channel closes only after
  // every copy is gone.
  std::optional<runtime::BroadcastSender<int>> record{runtime::BroadcastSender<int>(channel)};
  auto forwarder = std::optional<runtime::BroadcastSender<int>>(*record);
  forwarder->send(1);
  forwarder.reset();
  // The value sent by the released copy is still delivered.
  EXPECT_EQ(receiver.try_receive(), runtime::Received<int>(1));
  EXPECT_FALSE(receiver.try_receive());  // still open: the record holds it
  record.reset();
  // Releasing the last copy closes the channel.
  EXPECT_EQ(receiver.try_receive(), runtime::Received<int>(runtime::Closed{}));
}

}  // namespace
}  // namespace kilu::media
