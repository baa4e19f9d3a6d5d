// The encoder side with fake encoders: which codecs are encoded, keyframe rules, timestamps,
// statistics, failures, and the Broadcast with its encoder thread end to end over a fake capturer.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "capture/broadcast.h"
#include "capture/capture_handler.h"
#include "capture/encode_pipeline.h"
#include "support/polling.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;

struct Call {
  CodecKind kind;
  std::int64_t media_time_us;
  bool keyframe;
  PixelFormat format;
};

struct Log {
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<std::pair<EncoderConfig, CodecKind>> opened;
  std::optional<std::string> refuse;  // opening fails with this text
  PixelFormat input_format = PixelFormat::i420;
  std::size_t delay = 0;  // pictures each encoder holds back before their unit comes out
};

class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(std::shared_ptr<Log> log, CodecKind kind) : log_(std::move(log)), kind_(kind) {}
  std::string_view name() const override { return kind_ == CodecKind::h264 ? "fake264" : "fakeav1"; }
  bool hardware() const override { return kind_ == CodecKind::h264; }
  PixelFormat input_format() const override { return log_->input_format; }
  // Marks a unit as a keyframe exactly when its picture was asked to be one.
  Result<std::vector<EncodedUnit>> encode(const FrameView& picture, std::int64_t t, bool keyframe) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back({kind_, t, keyframe, picture.format});
    held_.push_back({std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(kind_)), t, keyframe});
    std::vector<EncodedUnit> out;
    while (held_.size() > log_->delay) {
      out.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    return out;
  }

 private:
  std::shared_ptr<Log> log_;
  CodecKind kind_;
  std::deque<EncodedUnit> held_;
};

VideoEncoderOpener fake_opener(std::shared_ptr<Log> log) {
  return [log](const EncoderConfig& config, CodecKind kind) -> Result<std::unique_ptr<VideoEncoder>> {
    std::lock_guard lock(log->mutex);
    if (log->refuse) return Error(*log->refuse);
    log->opened.emplace_back(config, kind);
    return std::make_unique<FakeEncoder>(log, kind);
  };
}

// A converted 32 x 16 frame held the way the encoder holds it.
SlotFrame make_frame(Instant at) {
  auto c = new_frame_converter(32, 16, 32, 16, PixelFormat::i420);
  std::shared_ptr<FrameConverter> conv = std::move(c).value();
  EXPECT_TRUE(conv->try_take());
  return SlotFrame{FrameLease(conv), at};
}

struct PipelineFixture {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  BroadcastState state{VideoOptions{1080, 30, 2'000'000}};
  EncodePipeline p;
  Instant t0 = Instant{} + 100s;
  SlotFrame frame = make_frame(t0);

  PipelineFixture() {
    p.state = &state;
    p.frame_slot = std::make_shared<FrameSlot>();
    p.open_encoder = fake_opener(log);
    p.media_origin = t0;
    state.set_wanted(CodecKind::h264, true);
  }
  Status encode(Instant at, VideoOptions options = {1080, 30, 2'000'000}) {
    return encode_frame(p, options, frame, at);
  }
  std::vector<MediaPacket> drain() {
    std::vector<MediaPacket> out;
    while (auto packet = state.video_queue().try_receive()) out.push_back(std::move(*packet));
    return out;
  }
};

TEST(EncodeFrame, OpensOnlyWantedCodecsAndStartsEachWithAKeyframe) {
  PipelineFixture f;
  f.state.set_wanted(CodecKind::h264, false);
  f.state.set_wanted(CodecKind::av1, true);
  ASSERT_TRUE(f.encode(f.t0));
  ASSERT_FALSE(f.p.encoders[0]);
  ASSERT_TRUE(f.p.encoders[1]);
  f.state.set_wanted(CodecKind::h264, true);
  ASSERT_TRUE(f.encode(f.t0 + 33ms));
  f.state.set_wanted(CodecKind::av1, false);
  ASSERT_TRUE(f.encode(f.t0 + 66ms));
  EXPECT_FALSE(f.p.encoders[1]);  // closed once no longer wanted

  const auto packets = f.drain();
  ASSERT_EQ(packets.size(), 4u);
  // The opening raised a keyframe request for the new configuration; it is served at once.
  EXPECT_EQ(packets[0].kind, CodecKind::av1);
  EXPECT_TRUE(packets[0].is_keyframe);
  EXPECT_EQ(packets[1].kind, CodecKind::h264);
  EXPECT_TRUE(packets[1].is_keyframe);  // a new encoder starts with a keyframe
  EXPECT_EQ(packets[2].kind, CodecKind::av1);
  EXPECT_FALSE(packets[2].is_keyframe);
  EXPECT_EQ(packets[3].kind, CodecKind::h264);
  EXPECT_FALSE(packets[3].is_keyframe);
  EXPECT_EQ(f.state.encoded_bytes(), 40u);
}

TEST(EncodeFrame, ForcesKeyframesAtMostEvery200Ms) {
  PipelineFixture f;
  ASSERT_TRUE(f.encode(f.t0));  // opening: forced keyframe at t0
  f.drain();
  f.state.request_keyframe();
  ASSERT_TRUE(f.encode(f.t0 + 100ms));
  EXPECT_TRUE(f.state.keyframe_requested());  // too soon: the request stays
  ASSERT_TRUE(f.encode(f.t0 + 200ms));
  EXPECT_FALSE(f.state.keyframe_requested());
  const auto packets = f.drain();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_FALSE(packets[0].is_keyframe);
  EXPECT_TRUE(packets[1].is_keyframe);
}

// Frames every 50 ms for 3.5 s after the opening keyframe at 0; each request is raised before the
// first frame not earlier than it. Viewers' requests are bounded for the whole session, never lost, and
// served by any keyframe made meanwhile; the session's go at the encoder's own spacing.
TEST(EncodeFrame, BoundsViewersKeyframesForTheWholeSession) {
  enum class Ask { session, viewer };
  struct Request {
    int at_ms;
    Ask ask;
    int count = 1;  // raised this many times, as by that many viewers
  };
  // Twelve viewers asking at every frame from 50 ms to 3.5 s.
  std::vector<Request> flood;
  for (int at = 50; at <= 3500; at += 50) flood.push_back({at, Ask::viewer, 12});
  std::vector<Request> flood_and_session = flood;
  flood_and_session.push_back({525, Ask::session});

  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::vector<int> keyframes_ms;
  };
  const Case cases[] = {
      {"many viewers asking all the time", flood, {0, 1000, 2000, 3000}},
      {"a session request among them goes at once", flood_and_session, {0, 550, 1550, 2550}},
      {"a viewer after a quiet spell goes at once", {{2000, Ask::viewer}}, {0, 2000}},
      {"a viewer soon after a keyframe waits for the bound",
       {{300, Ask::viewer}, {1500, Ask::session}, {1600, Ask::viewer}},
       {0, 1000, 1500, 2500}},
      {"a viewer while one is pending is served by it",
       {{100, Ask::session}, {150, Ask::viewer, 5}},
       {0, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineFixture f;
    std::vector<int> keyframes;
    for (int at = 0; at <= 3500; at += 50) {
      for (const Request& r : c.requests) {
        if (r.at_ms > at || r.at_ms <= at - 50) continue;
        for (int i = 0; i < r.count; ++i) {
          if (r.ask == Ask::session) {
            f.state.request_keyframe();
          } else {
            f.state.request_viewer_keyframe();
          }
        }
      }
      ASSERT_TRUE(f.encode(f.t0 + std::chrono::milliseconds(at)));
      for (const MediaPacket& packet : f.drain()) {
        if (packet.is_keyframe) keyframes.push_back(at);
      }
    }
    EXPECT_EQ(keyframes, c.keyframes_ms);
  }
}

TEST(EncodeFrame, ReopensAndRequestsAKeyframeWhenSettingsChange) {
  PipelineFixture f;
  ASSERT_TRUE(f.encode(f.t0));
  ASSERT_TRUE(f.encode(f.t0 + 300ms, {1080, 60, 2'000'000}));
  ASSERT_TRUE(f.encode(f.t0 + 600ms, {1080, 60, 3'000'000}));
  ASSERT_EQ(f.log->opened.size(), 3u);
  EXPECT_EQ(f.log->opened[1].first, (EncoderConfig{32, 16, 60, 2'000'000}));
  EXPECT_EQ(f.log->opened[2].first.bitrate, 3'000'000u);
  for (const auto& packet : f.drain()) EXPECT_TRUE(packet.is_keyframe);
}

TEST(EncodeFrame, StampsMonotonicTimesAndCapsDurations) {
  PipelineFixture f;
  ASSERT_TRUE(f.encode(f.t0));
  ASSERT_TRUE(f.encode(f.t0 + 900ms));
  ASSERT_TRUE(f.encode(f.t0 + 3900ms));
  ASSERT_TRUE(f.encode(f.t0 + 3800ms));  // a repeat stamped before the last frame
  const auto packets = f.drain();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].duration, frame_interval(30));
  EXPECT_EQ(packets[1].duration, 900ms);
  EXPECT_EQ(packets[2].duration, 1s);
  EXPECT_EQ(packets[3].duration, 0ms);
  EXPECT_EQ(packets[3].captured_at, f.t0 + 3900ms);
  EXPECT_EQ(f.log->calls[1].media_time_us, 900'000);
  EXPECT_EQ(f.log->calls[2].media_time_us, 3'900'000);
  EXPECT_EQ(f.log->calls[3].media_time_us, 3'900'001);  // media times grow strictly
}

// An encoder that hands each unit back one picture late: every packet keeps its own picture's
// instant, duration and keyframe mark, and a keyframe asked for a held picture is not lost.
TEST(EncodeFrame, LateUnitsKeepTheirPicturesKeyframeAndInstant) {
  PipelineFixture f;
  f.log->delay = 1;
  ASSERT_TRUE(f.encode(f.t0));  // new encoder: keyframe, held
  EXPECT_TRUE(f.drain().empty());
  ASSERT_TRUE(f.encode(f.t0 + 33ms));
  f.state.request_keyframe();
  ASSERT_TRUE(f.encode(f.t0 + 300ms));  // the forced keyframe is held back
  ASSERT_TRUE(f.encode(f.t0 + 333ms));
  ASSERT_TRUE(f.encode(f.t0 + 366ms));

  struct Want {
    Instant at;
    Duration duration;
    bool keyframe;
  };
  const Want want[] = {{f.t0, frame_interval(30), true},
                       {f.t0 + 33ms, 33ms, false},
                       {f.t0 + 300ms, 267ms, true},
                       {f.t0 + 333ms, 33ms, false}};
  const auto packets = f.drain();
  ASSERT_EQ(packets.size(), std::size(want));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].captured_at, want[i].at);
    EXPECT_EQ(packets[i].duration, want[i].duration);
    EXPECT_EQ(packets[i].is_keyframe, want[i].keyframe);
  }
  EXPECT_EQ(f.state.encoded_bytes(), 40u);

  // A reopened encoder forgets the pictures the old one held.
  ASSERT_TRUE(f.encode(f.t0 + 400ms, {1080, 60, 2'000'000}));
  ASSERT_TRUE(f.encode(f.t0 + 416ms, {1080, 60, 2'000'000}));
  const auto after = f.drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].captured_at, f.t0 + 400ms);
  EXPECT_TRUE(after[0].is_keyframe);
}

TEST(EncodeFrame, FullQueueDropsThePacketAndAsksForAKeyframe) {
  PipelineFixture f;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.encode(f.t0 + i * 33ms));
  f.state.take_keyframe_requests();
  ASSERT_TRUE(f.encode(f.t0 + 140ms));
  EXPECT_EQ(f.state.video_queue().size(), 4u);
  EXPECT_TRUE(f.state.keyframe_requested());
}

TEST(EncodeFrame, ConvertsForEncodersOfAnotherFormat) {
  PipelineFixture f;
  f.log->input_format = PixelFormat::nv12;
  ASSERT_TRUE(f.encode(f.t0));
  ASSERT_EQ(f.log->calls.size(), 1u);
  EXPECT_EQ(f.log->calls[0].format, PixelFormat::nv12);
}

TEST(EncodeFrame, OpenFailureCarriesTheEncoderTextAndTheSizeUnderDiagnostics) {
  PipelineFixture f;
  f.log->refuse = "Não há codificador";
  EXPECT_EQ(f.encode(f.t0).message(), "Não há codificador");
  f.p.media_diagnostics = true;
  EXPECT_EQ(f.encode(f.t0).message(), "Não há codificador (32\u00d716, 30 FPS)");
}

TEST(EncodeFrame, KeepsStatisticsPerCodec) {
  PipelineFixture f;
  f.state.set_wanted(CodecKind::av1, true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.encode(f.t0 + i * 33ms));
  const EncoderStatsMap stats = f.state.encoder_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.at(CodecKind::h264).implementation, "fake264");
  EXPECT_TRUE(stats.at(CodecKind::h264).hardware);
  EXPECT_FALSE(stats.at(CodecKind::av1).hardware);
  EXPECT_EQ(stats.at(CodecKind::av1).frames_encoded, 3u);
  EXPECT_EQ(stats.at(CodecKind::av1).width, 32u);
}

// ---- the broadcast and its encoder thread ----

// A capturer whose "capture thread" is the test: it keeps the sink for the test to offer frames.
struct FakeCapture {
  std::unique_ptr<FrameSink> sink;
  std::atomic<bool> minimised{false};
  bool stopped = false;
};

class FakeCapturer final : public Capturer {
 public:
  explicit FakeCapturer(std::shared_ptr<FakeCapture> capture) : capture_(std::move(capture)) {}
  Status stop() override {
    capture_->stopped = true;
    return ok_status();
  }
  bool finished() const override { return capture_->stopped; }
  bool minimised() const override { return capture_->minimised.load(); }

 private:
  std::shared_ptr<FakeCapture> capture_;
};

class FakeBackend final : public CaptureBackend {
 public:
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::optional<CaptureSettings> settings;
  bool probe_borderless_capture() override { return true; }
  Result<std::vector<MonitorSource>> list_monitors() override { return std::vector<MonitorSource>{}; }
  Result<std::vector<WindowSource>> list_windows() override { return std::vector<WindowSource>{}; }
  Result<std::unique_ptr<Capturer>> start(CaptureTarget, const CaptureSettings& s,
                                          std::unique_ptr<FrameSink> sink) override {
    settings = s;
    capture->sink = std::move(sink);
    return std::make_unique<FakeCapturer>(capture);
  }
};

struct ThreadFixture {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  FakeBackend backend;
  std::unique_ptr<Broadcast> broadcast;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(32 * 16 * 4, 200);
  Duration clock{1s};

  explicit ThreadFixture(bool is_window = false) {
    broadcast = std::make_unique<Broadcast>(VideoOptions{16, 30, 1'000'000});
    broadcast->set_codec_wanted(CodecKind::h264, true);
    EXPECT_TRUE(broadcast->start(backend, {{is_window, 1}, false}, fake_opener(log)));
  }
  void offer() {
    clock += 40ms;
    FrameSink& sink = *backend.capture->sink;
    const Admission a = sink.admit({32, 16, clock, WindowMetrics{true, 32, 16, false}});
    ASSERT_EQ(a.action, FrameAction::grab);
    DesktopFrame frame{32, 16, 32 * 4, pixels.data()};
    ASSERT_TRUE(sink.deliver(a, frame));
  }
  std::optional<MediaPacket> next(std::chrono::seconds limit = 10s) {
    return broadcast->video_queue()->receive_until(Clock::now() + limit);
  }
};

TEST(Broadcast, AsksForTheBroadcastSettingsAndStopsOnce) {
  ThreadFixture f;
  ASSERT_TRUE(f.backend.settings);
  EXPECT_EQ(f.backend.settings->cursor, true);
  EXPECT_EQ(f.backend.settings->border, false);
  EXPECT_EQ(f.backend.settings->secondary_windows, false);
  EXPECT_TRUE(f.broadcast->stop());
  EXPECT_TRUE(f.backend.capture->stopped);
  EXPECT_TRUE(f.broadcast->ended());
  EXPECT_TRUE(f.broadcast->video_queue()->closed());  // the encoder thread was joined
  EXPECT_TRUE(f.broadcast->stop());
}

TEST(EncoderThread, RepeatsAStillFrameAndEndsWithTheBroadcast) {
  ThreadFixture f;
  f.offer();
  auto first = f.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_keyframe);
  // Without new frames the last one is encoded again.
  for (int i = 0; i < 3; ++i) {
    auto repeat = f.next();
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(repeat->is_keyframe);
    EXPECT_GE(repeat->captured_at, first->captured_at);
  }
  // A keyframe request is served without a new frame.
  f.broadcast->keyframe().request();
  bool keyframe_seen = false;
  for (int i = 0; i < 20 && !keyframe_seen; ++i) {
    auto packet = f.next();
    ASSERT_TRUE(packet);
    keyframe_seen = packet->is_keyframe;
  }
  EXPECT_TRUE(keyframe_seen);
  // The capturer reports the target closed: the broadcast ends and the encoder thread with it.
  f.backend.capture->sink->on_closed();
  EXPECT_TRUE(f.broadcast->ended());
  EXPECT_TRUE(f.broadcast->stop());
  EXPECT_TRUE(f.broadcast->video_queue()->closed());
}

TEST(EncoderThread, EncodesNothingWhileTheWindowIsMinimised) {
  ThreadFixture f(true);
  f.offer();
  ASSERT_TRUE(f.next());
  f.backend.capture->minimised.store(true);
  // Let any pass already under way finish, then nothing more may arrive.
  while (f.next(1s)) {
  }
  f.offer();
  EXPECT_FALSE(f.next(1s));
  f.backend.capture->minimised.store(false);
  f.broadcast->keyframe().request();  // wakes the thread
  EXPECT_TRUE(f.next());
}

TEST(EncoderThread, EncoderFailureEndsTheBroadcastWithItsText) {
  ThreadFixture f;
  f.log->refuse = "Não há codificador de hardware disponível para video/H264. x";
  f.offer();
  ASSERT_TRUE(polling::until([&] { return f.broadcast->ended(); }, 10s));
  EXPECT_EQ(f.broadcast->take_error(), "Não há codificador de hardware disponível para video/H264. x");
  EXPECT_FALSE(f.next(1s));  // closed and empty
}

TEST(ProbeEncoders, ListsTheKindsThatOpen) {
  const VideoEncoderOpener only_h264 = [](const EncoderConfig& c,
                                          CodecKind kind) -> Result<std::unique_ptr<VideoEncoder>> {
    EXPECT_EQ(c, (EncoderConfig{320, 180, 60, 1'000'000}));
    if (kind != CodecKind::h264) return Error("não");
    return std::unique_ptr<VideoEncoder>(new FakeEncoder(std::make_shared<Log>(), kind));
  };
  EXPECT_EQ(probe_encoders(only_h264), std::vector<CodecKind>{CodecKind::h264});
}

}  // namespace
}  // namespace kilu::capture
