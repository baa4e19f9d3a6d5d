#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "rtc/lite_ice_agent.h"
#include "rtc/nice_agent.h"
#include "rtc/pacer.h"
#include "rtc/remote_peer.h"
#include "rtc/rtp_packetizer.h"
#include "support/polling.h"

namespace kilu::rtc {
namespace {

using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(std::getenv("KILU_SOURCE_DIR")) + "/tests/rtc/fixtures/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records every notification; on "closed" it writes to a track, as a sender racing the close.
class Recorder : public PeerEventHandler {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  std::vector<IceCandidate> candidates;
  std::shared_ptr<Track> track;
  std::optional<bool> write_ok_while_closing;

  void note(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
    changed.notify_all();
  }
  bool wait_for(const std::function<bool()>& pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, pred);
  }
  Job on_ice_candidate(IceCandidate c) override {
    {
      std::lock_guard lock(mutex);
      candidates.push_back(c);
    }
    note("candidate");
    co_return;
  }
  Job on_ice_candidate_error(IceCandidateError e) override {
    note("candidate-error:" + std::to_string(e.error_code) + ":" + e.url);
    co_return;
  }
  Job on_signaling_state_change(SignalingState s) override {
    note(std::string("signaling:") + to_string(s));
    co_return;
  }
  Job on_ice_gathering_state_change(IceGatheringState s) override {
    note(std::string("gathering:") + to_string(s));
    co_return;
  }
  bool seen(const std::string& entry) {
    return wait_for([&] { return std::find(log.begin(), log.end(), entry) != log.end(); });
  }
  std::atomic<bool> ice_connected{false};
  Job on_ice_connection_state_change(IceConnectionState s) override {
    if (s == IceConnectionState::connected) ice_connected = true;
    co_return;
  }
  Job on_connection_state_change(PeerConnectionState s) override {
    if (s == PeerConnectionState::closed && track) {
      const bool ok = track->write(RtpPacket{}).ok();
      std::lock_guard lock(mutex);
      write_ok_while_closing = ok;
    }
    note(std::string("connection:") + to_string(s));
    co_return;
  }
};

struct PeerConnectionTest : ::testing::Test {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  NetworkThread network;

  ~PeerConnectionTest() override {
    work.reset();
    runner.join();
  }

  Result<std::shared_ptr<PeerConnection>> make(std::shared_ptr<PeerEventHandler> handler,
                                               Configuration config = {}) {
    InterceptorRegistry registry;
    EXPECT_TRUE(registry.add_default_set());
    return PeerConnection::create(network, io.get_executor(), std::move(config), std::move(handler),
                                  std::move(registry));
  }
};

const CodecCapability kH264{"video/H264",
                            90000,
                            0,
                            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                            {"nack", "nack pli", "ccm fir"}};

// Answers the remote peer's offer and trades candidates.
::testing::AssertionResult negotiate(PeerConnection& pc, Recorder& handler, testing::RemotePeer& remote,
                                     bool lie = false, const std::vector<std::string>& extensions = {}) {
  if (auto set = pc.set_remote_description({DescriptionType::offer, remote.offer(lie, extensions)}); !set)
    return ::testing::AssertionFailure() << set.message();
  auto answer = pc.create_answer();
  if (!answer) return ::testing::AssertionFailure() << answer.message();
  if (auto set = pc.set_local_description(*answer); !set)
    return ::testing::AssertionFailure() << set.message();
  remote.accept_answer(answer->sdp);
  if (!handler.seen("gathering:complete")) return ::testing::AssertionFailure() << "no candidates";
  {
    std::lock_guard lock(handler.mutex);
    for (const auto& c : handler.candidates) remote.add_candidate(c.candidate);
  }
  return ::testing::AssertionSuccess();
}

// The same, then waits until media can flow.
::testing::AssertionResult connect(PeerConnection& pc, Recorder& handler, testing::RemotePeer& remote,
                                   bool lie = false, const std::vector<std::string>& extensions = {}) {
  if (auto negotiated = negotiate(pc, handler, remote, lie, extensions); !negotiated) return negotiated;
  if (!handler.seen(lie ? "connection:failed" : "connection:connected"))
    return ::testing::AssertionFailure() << "not connected";
  return ::testing::AssertionSuccess();
}

RtpPacket video_packet(std::uint16_t sequence) {
  RtpPacket p;
  p.payload_type = 102;
  p.ssrc = 11;
  p.sequence_number = sequence;
  p.timestamp = sequence * 3000u;
  p.payload = Bytes(1000, 7);
  return p;
}

// Writes video packets (numbered on from `seq`) 2 ms apart until `remote` has received `count`:
// false when a write fails or none of that came within 10 s.
bool write_until_received(Track& video, testing::RemotePeer& remote, std::size_t count, std::uint16_t& seq) {
  bool written = true;
  const bool received = polling::until(
      [&] {
        written = written && video.write(video_packet(seq++));
        return !written || remote.rtp_received() >= count;
      },
      10s, 2ms);
  return written && received;
}

// The last reference goes while a thread is writing and sends are queued on the strand: the
// queued sends run against a live agent, later writes fail, and nothing is used after it is freed.
TEST_F(PeerConnectionTest, DroppedWhileSending) {
  for (int round = 0; round < 3; ++round) {
    testing::RemotePeer remote(network);
    auto handler = std::make_shared<Recorder>();
    auto pc = make(handler).value();
    auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
    ASSERT_TRUE(connect(*pc, *handler, remote));
    std::atomic<bool> failed{false};
    std::thread writer([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      for (std::uint16_t seq = 0; std::chrono::steady_clock::now() < deadline; ++seq) {
        if (!video->write(video_packet(seq))) {
          failed = true;
          return;
        }
        if (seq % 8 == 0) std::this_thread::sleep_for(200us);
      }
    });
    EXPECT_TRUE(polling::until([&] { return remote.rtp_received() >= 200; }, 10s)) << remote.rtp_received();
    pc.reset();
    writer.join();
    EXPECT_TRUE(failed) << "writes go on succeeding after the connection is gone";
  }
}

// One timer serves the chain and the liveness check: a paced burst leaves tick by tick although
// the pending wait was the quiet check's (seconds away: the pacer is the only interceptor), and once the
// pacer is empty the quiet check still comes (the remote sends no RTCP), and the remote speaking again brings
// the connection back.
TEST_F(PeerConnectionTest, TimerServesThePacerAndTheQuietCheck) {
  testing::RemotePeer remote(network);
  auto handler = std::make_shared<Recorder>();
  InterceptorRegistry registry;
  ASSERT_TRUE(registry.add([](const InterceptorContext&) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<Pacer>(PacerSettings{16000, 160000, 16000, 512}));
  }));
  auto pc = PeerConnection::create(network, io.get_executor(), {}, handler, std::move(registry)).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  ASSERT_TRUE(connect(*pc, *handler, remote));
  std::this_thread::sleep_for(1500ms);  // the handshake's timers are over: the quiet check's wait is pending
  const auto start = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < 20; ++seq) ASSERT_TRUE(video->write(video_packet(seq)));
  // 20 packets of about 8 kbit at 160 kbit/s with a 16 kbit burst: about a second of ticks.
  EXPECT_TRUE(polling::until([&] { return remote.rtp_received() >= 20; }, 10s)) << remote.rtp_received();
  EXPECT_EQ(remote.rtp_received(), 20u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms) << "the pacer did not hold the burst back";
  ASSERT_TRUE(handler->seen("connection:disconnected"));
  remote.send_rtcp({ReceiverReport{1, {}}});
  ASSERT_TRUE(handler->wait_for([&] { return handler->log.back() == "connection:connected"; }));
  pc->close();
}

// Only what passes the connection's authentication is heard from the peer. Garbage that looks like
// SRTCP, SRTP or DTLS, and an SRTCP packet the peer sent before, all from the peer's own address,
// neither bring a quiet peer back nor keep a silent one from "disconnected"; a fresh SRTCP packet
// brings it back.
TEST_F(PeerConnectionTest, GarbageAndReplaysFromThePeersAddressAreNotHeard) {
  testing::RemotePeer remote(network);
  auto handler = std::make_shared<Recorder>();
  auto pc = make(handler).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  ASSERT_TRUE(connect(*pc, *handler, remote));
  const Bytes replayed = remote.send_rtcp({ReceiverReport{1, {}}});
  ASSERT_FALSE(replayed.empty());
  std::vector<Bytes> forged = {
      replayed,
      Bytes{0x80, 0xC9, 0x00, 0x07, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9,
            9,    9,    0x80, 0,    0, 1, 1, 2, 3, 4, 5, 6, 7, 8},
      Bytes{0x80, 0x66, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      Bytes{0x17, 0xFE, 0xFD, 0x00, 0x01, 0, 0, 0, 0, 0, 9, 0x00, 0x20},  // DTLS application data, epoch 1
      Bytes{0x15, 0xFE, 0xFD, 0x00, 0x01, 0, 0, 0, 0, 0, 3, 0x00, 0x02, 1, 0},  // a bare close_notify
      Bytes{0x00, 0x01, 0x02, 0x03},
  };
  forged[3].resize(13 + 0x20, 0x5A);
  const auto sending_forged = [&](std::chrono::seconds at_most, PeerConnectionState until) {
    const auto end = std::chrono::steady_clock::now() + at_most;
    while (pc->connection_state() != until && std::chrono::steady_clock::now() < end) {
      for (const auto& d : forged) remote.send_datagram(d);
      std::this_thread::sleep_for(100ms);
    }
    return pc->connection_state();
  };

  // Quiet, then forgeries: they do not bring it back.
  ASSERT_TRUE(handler->seen("connection:disconnected"));
  EXPECT_EQ(sending_forged(1s, PeerConnectionState::connected), PeerConnectionState::disconnected);

  // The peer speaking with its keys does.
  remote.send_rtcp({ReceiverReport{1, {}}});
  ASSERT_TRUE(handler->wait_for([&] { return handler->log.back() == "connection:connected"; }));

  // Silent but for the forgeries: quiet after 5 s all the same.
  EXPECT_EQ(sending_forged(15s, PeerConnectionState::disconnected), PeerConnectionState::disconnected);
  pc->close();
}

// A peer that answers ICE but never finishes DTLS is "failed" once the handshake limit has passed,
// whichever side the offer made the DTLS client: the client does not resend its hello for minutes,
// the server does not wait for one without end.
TEST_F(PeerConnectionTest, AHandshakeThatNeverEndsFails) {
  struct Case {
    const char* setup;  // what the peer's offer asks for
    const char* role;   // what that makes this side
  };
  for (const Case& c : {Case{"actpass", "client"}, Case{"active", "server"}}) {
    SCOPED_TRACE(c.role);
    testing::RemotePeer remote(network, {.setup = c.setup, .dtls = false});
    auto handler = std::make_shared<Recorder>();
    Configuration config;
    config.handshake_limit = 1500ms;
    auto pc = make(handler, config).value();
    auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(negotiate(*pc, *handler, remote));
    if (!handler->seen("connection:failed")) {
      ADD_FAILURE() << "not failed";
      pc->close();
      continue;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(handler->ice_connected) << "ICE did not connect: not the handshake's limit";
    const StatsReport report =
        pc->async_stats(std::chrono::steady_clock::now(), boost::asio::use_future).get();
    const auto transport = std::find_if(report.begin(), report.end(),
                                        [](const StatsEntry& e) { return e.value["type"] == "transport"; });
    ASSERT_NE(transport, report.end());
    EXPECT_EQ(transport->value["dtlsRole"], c.role);
    EXPECT_EQ(transport->value["dtlsState"], "failed");
    pc->close();
  }
}

// While this side's DTLS client waits for the peer's answer (its first hellos are lost on the way),
// junk comes from the peer's address every 50 ms: handshake records of random content, our own
// hello sent back, a record of an epoch not in use, truncated records. The connection stays
// "connecting" and is "connected" once the peer answers a later hello.
TEST_F(PeerConnectionTest, JunkFromThePeersAddressDoesNotEndTheHandshake) {
  testing::RemotePeer remote(network, {.dtls_cut = 1500ms});
  auto handler = std::make_shared<Recorder>();
  auto pc = make(handler).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  std::atomic<bool> stop{false};
  std::thread junk([&] {
    std::mt19937 random(3);
    const auto record = [&](std::uint16_t epoch, std::size_t length) {
      Bytes r = {
          22, 0xFE, 0xFD, static_cast<std::uint8_t>(epoch >> 8),  static_cast<std::uint8_t>(epoch), 0, 0, 0,
          0,  0,    1,    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
      for (std::size_t i = 0; i < length; ++i) r.push_back(static_cast<std::uint8_t>(random()));
      return r;
    };
    while (!stop) {
      const Bytes hello = remote.first_dtls();
      std::vector<Bytes> all = {record(0, 80 + random() % 100), record(0, 5), record(2, 60)};
      if (!hello.empty()) {
        all.push_back(hello);
        all.emplace_back(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(hello.size() / 2));
      }
      for (const auto& d : all) remote.send_datagram(d);
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(negotiate(*pc, *handler, remote));
  handler->wait_for([&] {
    return std::find_if(handler->log.begin(), handler->log.end(), [](const std::string& e) {
             return e == "connection:connected" || e == "connection:failed";
           }) != handler->log.end();
  });
  stop = true;
  junk.join();
  EXPECT_FALSE(remote.first_dtls().empty()) << "no hello reached the peer";
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::connected);
  const StatsReport report = pc->async_stats(std::chrono::steady_clock::now(), boost::asio::use_future).get();
  const auto transport = std::find_if(report.begin(), report.end(),
                                      [](const StatsEntry& e) { return e.value["type"] == "transport"; });
  ASSERT_NE(transport, report.end());
  EXPECT_EQ(transport->value["dtlsState"], "connected");
  pc->close();
}

// A lite peer only answers checks: this side takes the controlling role and nominates a pair,
// and media flows.
TEST_F(PeerConnectionTest, ConnectsToALitePeer) {
  testing::RemotePeer remote(
      network, {.lite_agent = [](NetworkThread& n, IceAgent::Callbacks callbacks) {
        return std::unique_ptr<IceAgent>(std::make_unique<testing::LiteIceAgent>(n, std::move(callbacks)));
      }});
  auto handler = std::make_shared<Recorder>();
  Configuration config;
  config.bind_addresses = {"127.0.0.1:0"};  // where the lite peer is
  auto pc = make(handler, config).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  ASSERT_TRUE(connect(*pc, *handler, remote));
  std::uint16_t seq = 0;
  EXPECT_TRUE(write_until_received(*video, remote, 10, seq));
  pc->close();
}

// A sender report pairs a wall-clock time with the RTP time of that instant on the media clock:
// a packet's timestamp belongs to the instant it was handed in, not to the later instant a slow
// pacer let it leave. Video and audio are stamped from one clock and wait seconds in the pacer;
// every report of both streams agrees with that clock.
TEST_F(PeerConnectionTest, SenderReportsFollowTheMediaClockUnderAPacedBacklog) {
  struct Stream {
    std::uint32_t ssrc;
    std::uint32_t clock_rate;
    std::uint32_t base;   // the RTP time at the start
    std::size_t packets;  // per write
    std::size_t bytes;
    std::chrono::milliseconds every;
  };
  const Stream streams[] = {{11, 90000, 1000, 6, 1000, 33ms}, {12, 48000, 4000000000u, 1, 120, 20ms}};
  std::mutex mutex;
  std::vector<SenderReport> reports;
  testing::RemotePeer remote(network, {.on_rtcp =
                                           [&](const std::vector<RtcpPacket>& packets) {
                                             std::lock_guard lock(mutex);
                                             for (const auto& p : packets)
                                               if (const auto* sr = std::get_if<SenderReport>(&p))
                                                 reports.push_back(*sr);
                                           },
                                       .audio = true});
  auto handler = std::make_shared<Recorder>();
  InterceptorRegistry registry;
  // About 20 video packets a second leave; 180 come: the backlog grows by seconds.
  ASSERT_TRUE(registry.add([](const InterceptorContext&) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<Pacer>(PacerSettings{16000, 160000, 16000, 1024}));
  }));
  ASSERT_TRUE(registry.add_default_set());
  auto pc = PeerConnection::create(network, io.get_executor(), {}, handler, std::move(registry)).value();
  const CodecCapability opus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
  std::shared_ptr<Track> tracks[] = {pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value(),
                                     pc->add_track({MediaKind::audio, "s", "s-audio", 12, opus}).value()};
  ASSERT_TRUE(connect(*pc, *handler, remote));

  // The media clock, read on the steady clock and mapped to the wall clock once.
  const auto start = std::chrono::steady_clock::now();
  const auto start_wall = std::chrono::system_clock::now();
  std::uint16_t sequence[2] = {0, 0};
  std::chrono::steady_clock::time_point next[2] = {start, start};
  while (std::chrono::steady_clock::now() - start < 3500ms) {
    for (int i = 0; i < 2; ++i) {
      const auto now = std::chrono::steady_clock::now();
      if (now < next[i]) continue;
      next[i] += streams[i].every;
      const double seconds = std::chrono::duration<double>(now - start).count();
      for (std::size_t k = 0; k < streams[i].packets; ++k) {
        RtpPacket p;
        p.payload_type = *tracks[i]->payload_type();
        p.ssrc = streams[i].ssrc;
        p.sequence_number = sequence[i]++;
        p.timestamp =
            streams[i].base + static_cast<std::uint32_t>(std::llround(seconds * streams[i].clock_rate));
        p.payload = Bytes(streams[i].bytes, 7);
        ASSERT_TRUE(tracks[i]->write(std::move(p)));
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  pc->close();

  std::lock_guard lock(mutex);
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.ssrc);
    int checked = 0;
    for (const auto& sr : reports) {
      if (sr.ssrc != stream.ssrc) continue;
      // NTP time (seconds since 1900, 32.32) to the wall clock, then to the media clock.
      const double ntp_seconds = static_cast<double>(sr.ntp_time >> 32) - 2208988800.0 +
                                 static_cast<double>(sr.ntp_time & 0xFFFFFFFFu) / 4294967296.0;
      const double since_start =
          ntp_seconds - std::chrono::duration<double>(start_wall.time_since_epoch()).count();
      const auto expected =
          stream.base + static_cast<std::uint32_t>(std::llround(since_start * stream.clock_rate));
      const double off = static_cast<std::int32_t>(sr.rtp_time - expected) / double(stream.clock_rate);
      EXPECT_LT(std::abs(off), 0.06) << "report " << checked << " is " << off * 1000 << " ms off the clock";
      ++checked;
    }
    EXPECT_GE(checked, 2);
  }
}

// The same when the packets reach the connection late: each frame waited 200 ms in a queue
// between its capture and the connection (a busy machine). Its timestamp stands for its capture
// instant, which the packetiser carries, so every report agrees with the capture clock.
TEST_F(PeerConnectionTest, SenderReportsFollowTheCaptureClockBehindADelayedQueue) {
  constexpr auto kQueued = 200ms;
  constexpr std::uint32_t kBase = 5000;
  std::mutex mutex;
  std::vector<SenderReport> reports;
  testing::RemotePeer remote(network, {.on_rtcp = [&](const std::vector<RtcpPacket>& packets) {
                               std::lock_guard lock(mutex);
                               for (const auto& p : packets)
                                 if (const auto* sr = std::get_if<SenderReport>(&p)) reports.push_back(*sr);
                             }});
  auto handler = std::make_shared<Recorder>();
  auto pc = make(handler).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  ASSERT_TRUE(connect(*pc, *handler, remote));

  RtpPacketizer packetizer({1200, *video->payload_type(), 11, 90000, 0, kBase}, make_payloader("video/H264"));
  const Bytes frame = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8};
  // The capture clock, read on the steady clock and mapped to the wall clock once.
  const auto start = std::chrono::steady_clock::now();
  const auto start_wall = std::chrono::system_clock::now();
  const auto first_capture = start - kQueued;
  std::uint64_t last_ticks = 0;
  while (std::chrono::steady_clock::now() - start < 3500ms) {
    const auto captured = std::chrono::steady_clock::now() - kQueued;
    const auto ticks = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(captured - first_capture).count() * 9 / 100000);
    packetizer.skip(static_cast<std::uint32_t>(ticks - last_ticks));
    last_ticks = ticks;
    auto packets = packetizer.packetize(frame, 0, captured);
    ASSERT_TRUE(packets) << packets.message();
    for (auto& p : *packets) ASSERT_TRUE(video->write(std::move(p)));
    std::this_thread::sleep_for(33ms);
  }
  pc->close();

  std::lock_guard lock(mutex);
  int checked = 0;
  for (const auto& sr : reports) {
    if (sr.ssrc != 11) continue;
    const double ntp_seconds = static_cast<double>(sr.ntp_time >> 32) - 2208988800.0 +
                               static_cast<double>(sr.ntp_time & 0xFFFFFFFFu) / 4294967296.0;
    const double since_first_capture = ntp_seconds -
                                       std::chrono::duration<double>(start_wall.time_since_epoch()).count() +
                                       std::chrono::duration<double>(kQueued).count();
    const auto expected = kBase + static_cast<std::uint32_t>(std::llround(since_first_capture * 90000));
    const double off = static_cast<std::int32_t>(sr.rtp_time - expected) / 90000.0;
    EXPECT_LT(std::abs(off), 0.05) << "report " << checked << " is " << off * 1000 << " ms off the clock";
    ++checked;
  }
  EXPECT_GE(checked, 2);
}

// Video asks the viewer to show every frame as soon as it is decoded (a playout delay of at most
// 0 ms) when the offer names the extension, and carries nothing it did not offer.
TEST_F(PeerConnectionTest, VideoCarriesAZeroPlayoutDelayWhenOffered) {
  const std::string playout = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const std::string mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
  struct Case {
    std::vector<std::string> offered;
    std::vector<RtpExtension> carried;
  };
  for (const Case& c : {Case{{mid, playout}, {{1, {'0'}}, {2, {0, 0, 0}}}}, Case{{playout}, {{1, {0, 0, 0}}}},
                        Case{{mid}, {{1, {'0'}}}}, Case{{}, {}}}) {
    SCOPED_TRACE(c.offered.size());
    testing::RemotePeer remote(network);
    auto handler = std::make_shared<Recorder>();
    auto pc = make(handler).value();
    auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
    ASSERT_TRUE(connect(*pc, *handler, remote, false, c.offered));
    std::uint16_t seq = 0;
    ASSERT_TRUE(write_until_received(*video, remote, 3, seq));
    EXPECT_EQ(remote.last_extensions(), c.carried);
  }
}

// The peer ends DTLS with close_notify: "closed" is reported, sending stops, and writes fail
// once the handler has heard it. A close afterwards reports nothing more.
TEST_F(PeerConnectionTest, RemoteCloseNotifyEndsSending) {
  testing::RemotePeer remote(network);
  auto handler = std::make_shared<Recorder>();
  auto pc = make(handler).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  ASSERT_TRUE(connect(*pc, *handler, remote));
  std::uint16_t seq = 0;
  ASSERT_TRUE(write_until_received(*video, remote, 10, seq));
  remote.close_dtls();
  ASSERT_TRUE(handler->seen("connection:closed"));
  EXPECT_TRUE(polling::until([&] { return !video->write(video_packet(seq++)); }, 10s, 1ms));
  std::this_thread::sleep_for(200ms);
  const auto received = remote.rtp_received();
  for (int i = 0; i < 20; ++i) (void)video->write(video_packet(seq++));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(remote.rtp_received(), received);
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
  (void)pc->async_close(boost::asio::use_future).get();
  std::lock_guard lock(handler->mutex);
  EXPECT_EQ(std::count(handler->log.begin(), handler->log.end(), "connection:closed"), 1);
}

// A peer whose certificate is not the one its offer announced fails the handshake, and the
// connection stays "failed" while ICE goes on reporting.
TEST_F(PeerConnectionTest, DtlsFailureIsFinal) {
  testing::RemotePeer remote(network);
  auto handler = std::make_shared<Recorder>();
  auto pc = make(handler).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  ASSERT_TRUE(connect(*pc, *handler, remote, /*lie=*/true));
  // A late candidate makes the agent report its (still working) pair again.
  EXPECT_TRUE(pc->add_ice_candidate({"candidate:9 1 udp 2122260223 127.0.0.1 9 typ host", "0"}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::failed);
  std::lock_guard lock(handler->mutex);
  EXPECT_EQ(handler->log.back(), "connection:failed");
}

TEST_F(PeerConnectionTest, AnswerFlowCandidatesAndCloseOrdering) {
  auto handler = std::make_shared<Recorder>();
  auto pc = make(handler).value();
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::new_);
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  EXPECT_FALSE(pc->add_track({MediaKind::audio, "s", "s-audio", 11, {}})) << "repeated SSRC";
  EXPECT_FALSE(pc->create_answer()) << "no offer yet";
  EXPECT_FALSE(pc->add_ice_candidate({"candidate:1 1 udp 1 192.0.2.9 5000 typ host"})) << "no offer yet";

  ASSERT_TRUE(
      pc->set_remote_description({DescriptionType::offer, fixture("chromium-recvonly-video-audio.sdp")}));
  EXPECT_FALSE(pc->set_remote_description({DescriptionType::offer, "v=0\r\n"})) << "already have an offer";
  auto answer = pc->create_answer();
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_FALSE(pc->set_local_description({DescriptionType::answer, answer->sdp + "a=x\r\n"}));
  ASSERT_TRUE(pc->set_local_description(*answer));
  ASSERT_TRUE(pc->local_description());
  EXPECT_EQ(pc->local_description()->sdp, answer->sdp);
  EXPECT_EQ(video->mid(), "0");
  EXPECT_EQ(video->payload_type(), 108);
  // The playout delay is answered for the video, which offered it, and not for the audio.
  const auto audio_at = answer->sdp.find("m=audio");
  const auto playout =
      answer->sdp.find("a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n");
  EXPECT_LT(playout, audio_at) << answer->sdp;
  EXPECT_EQ(answer->sdp.find("playout-delay", audio_at), std::string::npos) << answer->sdp;

  // Trickled candidates: mDNS names are accepted and ignored; malformed lines and another
  // session's candidates are refused; an empty one ends the remote candidates.
  EXPECT_TRUE(pc->add_ice_candidate(
      {"candidate:1 1 udp 2122260223 0b5c0f7e-1d2c-4c3b-9a8e-7f6e5d4c3b2a.local 5000 typ host", "0"}));
  EXPECT_TRUE(
      pc->add_ice_candidate({"candidate:2 1 udp 2122260223 192.0.2.77 5000 typ host", "0", 0, "FDR3"}));
  EXPECT_FALSE(
      pc->add_ice_candidate({"candidate:2 1 udp 2122260223 192.0.2.77 5000 typ host", "0", 0, "other"}));
  EXPECT_FALSE(pc->add_ice_candidate({"candidate:garbage"}));
  EXPECT_TRUE(pc->add_ice_candidate({""}));

  // Local candidates reach the handler in the init form, for the bundle's first section.
  ASSERT_TRUE(handler->wait_for([&] { return !handler->candidates.empty(); }));
  {
    std::lock_guard lock(handler->mutex);
    const auto& c = handler->candidates.front();
    EXPECT_TRUE(parse_candidate(c.candidate)) << c.candidate;
    EXPECT_EQ(c.sdp_mid, "0");
    EXPECT_EQ(c.sdp_mline_index, 0);
    EXPECT_EQ(c.username_fragment,
              pc->local_description()->sdp.substr(pc->local_description()->sdp.find("a=ice-ufrag:") + 12, 4));
  }

  // Before the connection is up a write is dropped quietly.
  EXPECT_TRUE(video->write(RtpPacket{}));

  // Close: the handler hears "closed" while writes still succeed; afterwards they fail.
  handler->track = video;
  std::promise<void> closed;
  pc->close([&] { closed.set_value(); });
  pc->close();  // a second close is harmless
  ASSERT_EQ(closed.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(video->write(RtpPacket{}));
  ASSERT_TRUE(handler->wait_for([&] { return handler->write_ok_while_closing.has_value(); }));
  EXPECT_TRUE(*handler->write_ok_while_closing);
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
  std::lock_guard lock(handler->mutex);
  EXPECT_EQ(std::count(handler->log.begin(), handler->log.end(), "connection:closed"), 1);
  const auto pos = [&](const std::string& s) {
    return std::find(handler->log.begin(), handler->log.end(), s);
  };
  EXPECT_LT(pos("signaling:have-remote-offer"), pos("signaling:stable"));
  EXPECT_LT(pos("signaling:stable"), pos("gathering:gathering"));
}

// ICE server host names are resolved on the connection's strand, not in create: a name that
// cannot be found is reported as a candidate error and gathering goes on without it.
TEST_F(PeerConnectionTest, UnknownServerNameIsReportedNotFatal) {
  auto handler = std::make_shared<Recorder>();
  Configuration config;
  config.ice_servers = {{{"stun:no-such-host.invalid:3478", "stun:127.0.0.1:9"}, "", ""}};
  auto pc = make(handler, config).value();
  auto video = pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}).value();
  ASSERT_TRUE(
      pc->set_remote_description({DescriptionType::offer, fixture("chromium-recvonly-video-audio.sdp")}));
  auto answer = pc->create_answer().value();
  ASSERT_TRUE(pc->set_local_description(answer));
  EXPECT_TRUE(handler->seen("candidate-error:701:stun:no-such-host.invalid:3478"));
  EXPECT_TRUE(handler->seen("candidate"));
  pc->close();
}

TEST_F(PeerConnectionTest, ConfigurationErrors) {
  struct Case {
    const char* name;
    Configuration config;
    bool ok;
  } cases[] = {
      {"defaults", {}, true},
      {"stun and turn",
       {{{{"stun:127.0.0.1:3478", "turn:127.0.0.1?transport=tcp", "turns:[::1]:5349"}, "u", "p"}}},
       true},
      {"stuns is accepted", {{{{"stuns:127.0.0.1"}, "", ""}}}, true},
      {"unknown scheme", {{{{"http://127.0.0.1"}, "", ""}}}, false},
      {"bad port", {{{{"stun:127.0.0.1:99999"}, "", ""}}}, false},
      {"bad transport", {{{{"turn:127.0.0.1?transport=sctp"}, "", ""}}}, false},
      {"host names are resolved later", {{{{"stun:no-such-host.invalid"}, "", ""}}}, true},
      {"fixed bind port", {{}, {"0.0.0.0:5000"}}, false},
      {"no bind address", {{}, {}}, false},
      {"loopback alone, any port", {{}, {"127.0.0.1:0"}}, true},
      {"IPv6 loopback beside every IPv4 interface", {{}, {"[::1]:0", "0.0.0.0:0"}}, true},
      {"IPv6 without brackets", {{}, {"::1:0"}}, false},
      {"host name", {{}, {"localhost:0"}}, false},
      {"no port", {{}, {"127.0.0.1"}}, false},
  };
  for (auto& c : cases) {
    auto pc = make(nullptr, c.config);
    EXPECT_EQ(pc.ok(), c.ok) << c.name << (pc ? "" : ": " + pc.message());
    if (pc) (*pc)->close();
  }
}

// A bind address other than a wildcard gathers on that address alone, on any free port.
TEST_F(PeerConnectionTest, GathersOnTheBoundAddressAlone) {
  auto handler = std::make_shared<Recorder>();
  Configuration config;
  config.bind_addresses = {"127.0.0.1:0"};
  auto pc = make(handler, config).value();
  ASSERT_TRUE(pc->add_track({MediaKind::video, "s", "s-video", 11, kH264}));
  ASSERT_TRUE(
      pc->set_remote_description({DescriptionType::offer, fixture("chromium-recvonly-video-audio.sdp")}));
  auto answer = pc->create_answer();
  ASSERT_TRUE(answer) << answer.message();
  ASSERT_TRUE(pc->set_local_description(*answer));
  ASSERT_TRUE(handler->seen("gathering:complete"));
  std::lock_guard lock(handler->mutex);
  ASSERT_FALSE(handler->candidates.empty());
  for (const auto& c : handler->candidates) {
    auto line = parse_candidate(c.candidate);
    ASSERT_TRUE(line) << c.candidate;
    EXPECT_EQ(line->address, "127.0.0.1");
    EXPECT_NE(line->port, 0);
  }
  pc->close();
}

}  // namespace
}  // namespace kilu::rtc
