// A viewer's picture loss indication from the wire to the encoder: a remote peer made of the
// stack's own pieces sends an SRTCP-protected PLI to a real peer connection that carries the chain
// the answer builds for a viewer and the session's event handler; the handler asks the broadcast
// for a keyframe, and the broadcast's encoder thread forces one in a fake encoder that records it.
// The congestion controller's target, and the video sender's keyframe wish, reach the same handler
// by the same path.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "capture/broadcast.h"
#include "fakes.h"
#include "media/media_session.h"
#include "media/peer_codecs.h"
#include "media/peer_events.h"
#include "media/peer_interceptors.h"
#include "rtc/nice_agent.h"
#include "rtc/peer_connection.h"
#include "rtc/remote_peer.h"
#include "support/polling.h"

namespace kilu::media {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kVideoSsrc = 4321;

// Records whether each picture was asked to be a keyframe.
struct EncoderLog {
  std::mutex mutex;
  std::vector<bool> forced;
  std::size_t keyframes() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(forced.begin(), forced.end(), true));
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
    {
      std::lock_guard lock(log_->mutex);
      log_->forced.push_back(keyframe);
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

TEST(KeyframePath, APictureLossFromTheWireForcesAKeyframeAndTheTargetReachesTheHandler) {
  // The broadcast: a session's state, its encoder thread on a recording encoder, one still frame.
  Options options;
  options.bitrate = 100000;  // a viewer starts at 1.25 times it, under the controller's floor
  auto session = make_media_session({"native-7", {CodecKind::h264}, options, nullptr}).value();
  const capture::Broadcast& broadcast = session->broadcast();
  session->set_codec_wanted(CodecKind::h264, true);
  auto log = std::make_shared<EncoderLog>();
  testing::FakeBackend backend;
  ASSERT_TRUE(session->start_capture(
      backend, {{false, 1}, false},
      [log](const capture::EncoderConfig&, CodecKind) -> Result<std::unique_ptr<capture::VideoEncoder>> {
        return std::make_unique<RecordingEncoder>(log);
      }));
  // What the session's forwarding does: the encoded video is taken out as it comes (a full queue
  // would ask for keyframes of its own).
  std::jthread drain([queue = broadcast.video_queue()](std::stop_token stop) {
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

  // A viewer's connection as the answer makes it: the viewer's chain and the session's handler.
  rtc::NetworkThread network;
  Executor executor;
  rtc::testing::RemotePeer remote(network);
  auto sink = std::make_shared<testing::RecordingSink>();
  const double start_target = static_cast<double>(options.bitrate) * 1.25;
  auto viewer = std::make_shared<Viewer>("viewer", "native-7", std::weak_ptr<MediaSession>(), sink,
                                         CodecKind::h264, false, start_target);
  PeerFlags* flags = &viewer->flags;
  rtc::InterceptorRegistry registry;
  ASSERT_TRUE(register_peer_interceptors(registry, viewer, start_target));
  auto events = std::make_shared<SessionPeerEvents>(viewer, broadcast.keyframe());
  rtc::Configuration configuration;
  configuration.bind_addresses = {"0.0.0.0:0"};
  auto pc = rtc::PeerConnection::create(network, executor.io.get_executor(), configuration, events,
                                        std::move(registry))
                .value();
  ASSERT_TRUE(pc->add_track(
      {rtc::MediaKind::video, "s", "s-video", kVideoSsrc, video_codec_parameters(CodecKind::h264)}));
  ASSERT_TRUE(pc->set_remote_description({rtc::DescriptionType::offer, remote.offer()}));
  auto answer = pc->create_answer().value();
  ASSERT_TRUE(pc->set_local_description(answer));
  remote.accept_answer(answer.sdp);
  std::size_t candidates_given = 0;
  ASSERT_TRUE(eventually([&] {
    const auto peers = sink->peers();
    for (; candidates_given < peers.size(); ++candidates_given) {
      auto event = parse_json(peers[candidates_given]).value();
      if (event["kind"] == "candidate")
        remote.add_candidate(event["candidate"]["candidate"].get<std::string>());
    }
    return pc->connection_state() == rtc::PeerConnectionState::connected;
  }));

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

  // The viewer's video sender asks the same way: its wish is taken by the chain's next timer and
  // reaches the broadcast through the throttle and the handler.
  const std::uint64_t after_pli = broadcast.keyframe_requests();
  flags->wish_keyframe();
  EXPECT_TRUE(eventually([&] { return broadcast.keyframe_requests() > after_pli; }))
      << "the sender's wish never reached the broadcast";
  EXPECT_FALSE(flags->keyframe_wished());

  auto closed = std::make_shared<std::promise<void>>();
  pc->close([closed] { closed->set_value(); });
  EXPECT_EQ(closed->get_future().wait_for(10s), std::future_status::ready);
  session->stop_capture();
}

}  // namespace
}  // namespace kilu::media
