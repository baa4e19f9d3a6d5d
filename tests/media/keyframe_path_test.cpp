// A viewer's picture loss indication from the wire to the encoder: a remote peer made of the
// stack's own pieces sends an SRTCP-protected PLI to a real peer connection that carries the chain
// the answer builds for a viewer and the session's event handler; the handler asks the broadcast
// for a keyframe, and the broadcast's encoder thread forces one in a fake encoder that records it.
// The congestion controller's target, and the video sender's keyframe wish, reach the same handler
// by the same path; a preview's wish as soon as it is made, as the session's kind of request.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "capture/broadcast.h"
#include "capture/keyframe_spacing.h"
#include "fakes.h"
#include "media/media_session.h"
#include "media/peer_codecs.h"
#include "media/peer_events.h"
#include "media/peer_interceptors.h"
#include "media/peer_senders.h"
#include "media/viewer.h"
#include "rtc/nice_agent.h"
#include "rtc/peer_connection.h"
#include "rtc/remote_peer.h"
#include "support/polling.h"

namespace kilu::media {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kVideoSsrc = 4321;

// Records when each picture asked to be a keyframe was encoded.
struct EncoderLog {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> forced;
  std::size_t keyframes() {
    std::lock_guard lock(mutex);
    return forced.size();
  }
  std::chrono::steady_clock::time_point last_keyframe() {
    std::lock_guard lock(mutex);
    return forced.back();
  }
};

class RecordingEncoder final : public capture::VideoEncoder {
 public:
  explicit RecordingEncoder(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}
  std::string_view name() const override { return "recording"; }
  bool hardware() const override { return false; }
  capture::PixelFormat input_format() const override { return capture::PixelFormat::i420; }
  Result<std::vector<capture::EncodedUnit>> encode(const capture::FrameView&, std::int64_t t,
                                                   bool keyframe) override {
    if (keyframe) {
      std::lock_guard lock(log_->mutex);
      log_->forced.push_back(std::chrono::steady_clock::now());
    }
    return std::vector<capture::EncodedUnit>{{std::vector<std::uint8_t>(10, 1), t, keyframe}};
  }

 private:
  std::shared_ptr<EncoderLog> log_;
};

// The connections' executor on a thread of its own. It is made after the network thread and so
// joined before it: a closing connection still releases its ICE agent on the network thread.
struct Executor {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  ~Executor() {
    work.reset();
    runner.join();
  }
};

template <class F>
bool eventually(F done) {
  return polling::until(done, 20s);
}

// A broadcast whose encoder thread runs a recording encoder on one still frame, and a connection
// as the answer makes it (a viewer's chain or the preview's, and the session's handler) to a
// remote peer.
class KeyframePath : public ::testing::Test {
 protected:
  void start_broadcast() {
    session = make_media_session({"native-7", {CodecKind::h264}, options, nullptr}).value();
    session->set_codec_wanted(CodecKind::h264, true);
    ASSERT_TRUE(session->start_capture(backend, {{false, 1}, false},
                                       [log = log](const capture::EncoderConfig&, CodecKind)
                                           -> Result<std::unique_ptr<capture::VideoEncoder>> {
                                         return std::make_unique<RecordingEncoder>(log);
                                       }));
    // What the session's forwarding does: the encoded video is taken out as it comes (a full queue
    // would ask for keyframes of its own).
    drain = std::jthread([queue = session->broadcast().video_queue()](std::stop_token stop) {
      while (!stop.stop_requested() && !queue->closed())
        (void)queue->receive_until(capture::Clock::now() + 20ms);
    });
    {
      std::vector<std::uint8_t> pixels(32 * 16 * 4, 200);
      std::lock_guard lock(backend.capture->mutex);
      const capture::Admission admitted = backend.capture->sink->admit({32, 16, 1s, std::nullopt});
      ASSERT_EQ(admitted.action, capture::FrameAction::grab);
      capture::DesktopFrame frame{32, 16, 32 * 4, pixels.data()};
      ASSERT_TRUE(backend.capture->sink->deliver(admitted, frame));
    }
    ASSERT_TRUE(eventually([&] { return log->keyframes() >= 1; }));
  }

  void connect(bool preview, rtc::testing::RemotePeerOptions remote_options = {}) {
    remote.emplace(network, std::move(remote_options));
    rtc::InterceptorRegistry registry;
    viewer = std::make_shared<Viewer>("viewer", "native-7", std::weak_ptr<MediaSession>(), sink,
                                      CodecKind::h264, preview, start_target);
    flags = std::shared_ptr<PeerFlags>(viewer, &viewer->flags);
    ASSERT_TRUE(register_peer_interceptors(registry, viewer));
    events = std::make_shared<SessionPeerEvents>(viewer, session->broadcast().keyframe());
    rtc::Configuration configuration;
    configuration.bind_addresses = {"0.0.0.0:0"};
    pc = rtc::PeerConnection::create(network, executor.io.get_executor(), configuration, events,
                                     std::move(registry))
             .value();
    viewer->flags.wake_on_keyframe_wish(pc->wake());  // as the answer does
    track = pc->add_track({rtc::MediaKind::video, "s", "s-video", kVideoSsrc,
                           video_codec_parameters(CodecKind::h264)})
                .value();
    ASSERT_TRUE(pc->set_remote_description({rtc::DescriptionType::offer, remote->offer()}));
    auto answer = pc->create_answer().value();
    ASSERT_TRUE(pc->set_local_description(answer));
    remote->accept_answer(answer.sdp);
    std::size_t candidates_given = 0;
    ASSERT_TRUE(eventually([&] {
      const auto peers = sink->peers();
      for (; candidates_given < peers.size(); ++candidates_given) {
        auto event = parse_json(peers[candidates_given]).value();
        if (event["kind"] == "candidate")
          remote->add_candidate(event["candidate"]["candidate"].get<std::string>());
      }
      return pc->connection_state() == rtc::PeerConnectionState::connected;
    }));
  }

  void close() {
    if (!pc) return;
    auto closed = std::make_shared<std::promise<void>>();
    pc->close([closed] { closed->set_value(); });
    EXPECT_EQ(closed->get_future().wait_for(10s), std::future_status::ready);
  }

  void TearDown() override {
    close();
    if (session) session->stop_capture();
  }

  Options options;
  std::shared_ptr<MediaSession> session;
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  testing::FakeBackend backend;
  std::jthread drain;
  rtc::NetworkThread network;
  Executor executor;
  std::mutex report_mutex;
  std::function<void()> at_next_report;  // by report_mutex: run as the remote peer gets a sender report
  std::optional<rtc::testing::RemotePeer> remote;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<Viewer> viewer;
  std::shared_ptr<PeerFlags> flags;  // the viewer's own
  double start_target = 0;
  std::shared_ptr<SessionPeerEvents> events;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::Track> track;
};

TEST_F(KeyframePath, APictureLossFromTheWireForcesAKeyframeAndTheTargetReachesTheHandler) {
  options.bitrate = 100000;  // a viewer starts at 1.25 times it, under the controller's floor
  start_target = static_cast<double>(options.bitrate) * 1.25;
  ASSERT_NO_FATAL_FAILURE(start_broadcast());
  ASSERT_NO_FATAL_FAILURE(connect(false));
  const capture::Broadcast& broadcast = session->broadcast();
  rtc::testing::RemotePeer& remote = *this->remote;

  // The controller's target, clamped to its floor, has reached the handler through the chain.
  ASSERT_TRUE(eventually([&] { return viewer->target_bitrate() == kMinTargetBitrate; }));

  // "connected" asked for a keyframe of its own. A receiver report keeps the viewer heard (a
  // viewer quiet for 5 s is "disconnected", and "connected" again would ask once more). Once the
  // encoder served every request, nothing more comes (no video is sent, so nothing is thrown
  // away) until the viewer asks.
  remote.send_rtcp({rtc::ReceiverReport{1, {}}});
  ASSERT_TRUE(eventually([&] {
    return pc->connection_state() == rtc::PeerConnectionState::connected && log->keyframes() >= 2;
  }));
  std::this_thread::sleep_for(500ms);
  const std::size_t before = log->keyframes();
  const std::uint64_t requests = broadcast.keyframe_requests();
  const std::size_t reported = sink->peers().size();

  remote.send_rtcp({rtc::PictureLossIndication{1, kVideoSsrc}});
  EXPECT_TRUE(eventually([&] { return broadcast.keyframe_requests() > requests; }))
      << "the viewer's PLI never reached the broadcast's keyframe request";
  EXPECT_TRUE(eventually([&] { return log->keyframes() > before; }))
      << "the encoder never forced a keyframe for the viewer's PLI";
  EXPECT_EQ(sink->peers().size(), reported) << "the keyframe came from a state change, not from the PLI";
  EXPECT_EQ(pc->connection_state(), rtc::PeerConnectionState::connected);

  // The viewer's video sender asks the same way: its wish wakes the connection, and the request
  // reaches the broadcast through the throttle and the handler.
  const std::uint64_t after_pli = broadcast.keyframe_requests();
  flags->wish_keyframe();
  EXPECT_TRUE(eventually([&] { return broadcast.keyframe_requests() > after_pli; }))
      << "the sender's wish never reached the broadcast";
  EXPECT_FALSE(flags->keyframe_wished());
}

// How long after `due` the keyframe `made` came, in milliseconds.
long long ms_after(std::chrono::steady_clock::time_point made, std::chrono::steady_clock::time_point due) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(made - due).count();
}

// A preview in a session without audio has no timer of its own but the sender report's, once a
// second: the video sender's wish wakes its connection. Its wish is the session's kind: made soon
// after a sender report and 50 ms after a keyframe, as a user's preview that lagged makes it, the
// keyframe follows once the encoder's own spacing allows, within two frame intervals, neither at
// the next report nor when the viewers' spacing would allow.
TEST_F(KeyframePath, APreviewsWishIsServedAtOnce) {
  options.fps = 30;
  const long long two_frames = 2000 / options.fps;  // ms
  ASSERT_NO_FATAL_FAILURE(start_broadcast());
  rtc::testing::RemotePeerOptions remote_options;
  remote_options.on_rtcp = [this](const std::vector<rtc::RtcpPacket>& compound) {
    const bool report = std::any_of(compound.begin(), compound.end(), [](const rtc::RtcpPacket& p) {
      return std::holds_alternative<rtc::SenderReport>(p);
    });
    std::lock_guard lock(report_mutex);
    if (report && at_next_report) std::exchange(at_next_report, nullptr)();
  };
  ASSERT_NO_FATAL_FAILURE(connect(true, std::move(remote_options)));
  remote->send_rtcp({rtc::ReceiverReport{1, {}}});  // the viewer is heard
  // "connected" asked for a keyframe; the encoder forces the next one 200 ms later at the soonest.
  ASSERT_TRUE(eventually([&] { return log->keyframes() >= 2; }));
  // One packet sent: the sender reports tell when the chain's timer ran.
  rtc::RtpPacket packet;
  packet.ssrc = kVideoSsrc;
  packet.payload = rtc::Bytes(100, 1);
  ASSERT_TRUE(track->write(packet));

  auto reported = std::make_shared<std::promise<void>>();
  {
    std::lock_guard lock(report_mutex);
    at_next_report = [reported] { reported->set_value(); };
  }
  ASSERT_EQ(reported->get_future().wait_for(10s), std::future_status::ready) << "no sender report came";
  // A keyframe of the session's, and the wish 50 ms after it.
  const std::size_t before = log->keyframes();
  session->broadcast().keyframe().request();
  ASSERT_TRUE(eventually([&] { return log->keyframes() > before; }));
  const auto last = log->last_keyframe();
  std::this_thread::sleep_until(last + 50ms);
  const auto wished = std::chrono::steady_clock::now();
  flags->wish_keyframe();
  ASSERT_TRUE(eventually([&] { return log->keyframes() > before + 1; }))
      << "the wish never forced a keyframe";
  const auto made = log->last_keyframe();
  EXPECT_LE(ms_after(made, std::max(last + capture::kKeyframeSpacing, wished)), two_frames)
      << ms_after(made, wished) << " ms after the wish, " << ms_after(made, last) << " ms after the keyframe";

  // A wish once the connection is closed, and once it is released, wakes nothing.
  close();
  (void)flags->take_keyframe_wish();
  flags->wish_keyframe();
  track.reset();
  pc.reset();
  (void)flags->take_keyframe_wish();
  flags->wish_keyframe();
}

// A preview that keeps lagging gates itself and wishes a keyframe at every lag: one keyframe is
// forced for it until one passes its sender, however often it wishes meanwhile (the later wishes
// wait with the viewers', after kViewerKeyframeSpacing). The next lag's wish, once one passed, is
// served at once again.
TEST_F(KeyframePath, APreviewLaggingOnForcesOneKeyframeUntilOnePasses) {
  options.fps = 30;
  const long long two_frames = 2000 / options.fps;  // ms
  ASSERT_NO_FATAL_FAILURE(start_broadcast());
  ASSERT_NO_FATAL_FAILURE(connect(true));
  remote->send_rtcp({rtc::ReceiverReport{1, {}}});  // the viewer is heard
  ASSERT_TRUE(eventually([&] { return log->keyframes() >= 2; }));

  // From 50 ms after a keyframe, a lag every 20 ms for 550 ms.
  const std::size_t before = log->keyframes();
  session->broadcast().keyframe().request();
  ASSERT_TRUE(eventually([&] { return log->keyframes() > before; }));
  const auto last = log->last_keyframe();
  const auto lagged_until = last + 600ms;
  for (auto at = last + 50ms; at < lagged_until; at += 20ms) {
    std::this_thread::sleep_until(at);
    flags->set_keyframe_gate();
    flags->wish_keyframe();
  }
  std::vector<std::chrono::steady_clock::time_point> forced;
  {
    std::lock_guard lock(log->mutex);
    for (auto at : log->forced)
      if (at > last && at <= lagged_until) forced.push_back(at);
  }
  ASSERT_EQ(forced.size(), 1u) << "keyframes forced while the preview lagged on";
  EXPECT_LE(ms_after(forced[0], last + capture::kKeyframeSpacing), two_frames);

  // A keyframe passed the sender; it lags again.
  MediaPacket keyframe;
  keyframe.is_keyframe = true;
  open_keyframe_gate(*flags, keyframe);
  ASSERT_FALSE(flags->keyframe_gate());
  const std::size_t served = log->keyframes();
  const auto previous = log->last_keyframe();
  const auto wished = std::chrono::steady_clock::now();
  flags->set_keyframe_gate();
  flags->wish_keyframe();
  ASSERT_TRUE(eventually([&] { return log->keyframes() > served; }));
  const auto made = log->last_keyframe();
  EXPECT_LE(ms_after(made, std::max(previous + capture::kKeyframeSpacing, wished)), two_frames)
      << ms_after(made, wished) << " ms after the wish";
}

}  // namespace
}  // namespace kilu::media
