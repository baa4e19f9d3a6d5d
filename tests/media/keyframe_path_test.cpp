// A viewer's picture loss indication from the wire to the encoder: a remote peer made of the
// stack's own pieces sends an SRTCP-protected PLI to a real peer connection that carries the chain
// the answer builds for a viewer and the session's event handler; the handler asks the broadcast
// for a keyframe, and the broadcast's encoder thread forces one in a fake encoder that records it.
// The congestion controller's target, and the video sender's keyframe wish, reach the same handler
// by the same path; a preview's wish as soon as it is made.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "capture/broadcast.h"
#include "capture/encode_pipeline.h"
#include "fakes.h"
#include "media/media_session.h"
#include "media/peer_codecs.h"
#include "media/peer_events.h"
#include "media/peer_interceptors.h"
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
    ASSERT_TRUE(register_peer_interceptors(registry, viewer, start_target));
    events = std::make_shared<SessionPeerEvents>(viewer, session->broadcast().keyframe());
    rtc::Configuration configuration;
    configuration.bind_addresses = {"0.0.0.0:0"};
    pc = rtc::PeerConnection::create(network, executor.io.get_executor(), configuration, events,
                                     std::move(registry))
             .value();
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

// A preview in a session without audio has no timer of its own but the sender report's, once a
// second: the video sender's wish wakes its connection, and the keyframe follows within two frame
// intervals of the wish, not at the next report. The wish is made as a sender report arrives.
TEST_F(KeyframePath, APreviewsWishIsServedAtOnce) {
  options.fps = 30;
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
  // The session serves the keyframes its viewers ask for at most once each kViewerKeyframeSpacing:
  // the wish comes past that, so that what is measured is how soon the wish reaches the encoder.
  std::this_thread::sleep_until(log->last_keyframe() + capture::kViewerKeyframeSpacing);
  // One packet sent: the sender reports tell when the chain's timer ran.
  rtc::RtpPacket packet;
  packet.ssrc = kVideoSsrc;
  packet.payload = rtc::Bytes(100, 1);
  ASSERT_TRUE(track->write(packet));

  const std::size_t before = log->keyframes();
  auto wished = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
  auto wished_at = wished->get_future();
  {
    std::lock_guard lock(report_mutex);
    at_next_report = [wished, flags = flags] {
      wished->set_value(std::chrono::steady_clock::now());
      flags->wish_keyframe();
    };
  }
  ASSERT_EQ(wished_at.wait_for(10s), std::future_status::ready) << "no sender report came";
  ASSERT_TRUE(eventually([&] { return log->keyframes() > before; })) << "the wish never forced a keyframe";
  const auto waited = log->last_keyframe() - wished_at.get();
  EXPECT_LE(waited, 2 * std::chrono::nanoseconds(1s) / options.fps)
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms after the wish";

  // A wish once the connection is closed, and once it is released, wakes nothing.
  close();
  (void)flags->take_keyframe_wish();
  flags->wish_keyframe();
  track.reset();
  pc.reset();
  (void)flags->take_keyframe_wish();
  flags->wish_keyframe();
}

}  // namespace
}  // namespace kilu::media
