// The broadcast start on a fake capture platform: its failures, the forwarding of packets into
// the broadcasts, the watch task's events and the stop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "fakes.h"
#include "media/broadcast_start.h"
#include "media/timer_resolution.h"
#include "runtime/runtime.h"
#include "support/polling.h"

namespace kilu::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::RecordingSink;

struct StartFixture {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  FakeBackend backend;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::vector<CodecKind> codecs{CodecKind::h264};
  std::string audio_failure = "Som indisponível";
  std::optional<std::uint32_t> window_pid = 42;
  std::shared_ptr<TimerResolution> timer = std::make_shared<TimerResolution>();

  BroadcastPlatform platform() {
    BroadcastPlatform p;
    p.capture = &backend;
    p.native_codecs = [this] { return codecs; };
    p.make_audio_platform = [this]() -> Result<capture::audio::AudioPlatform> {
      return Error(audio_failure);
    };
    p.window_process = [this](std::uint32_t) { return window_pid; };
    return p;
  }
  BroadcastStart start(bool window, bool audio, bool diagnostics) {
    Options options;
    options.audio = audio;
    return BroadcastStart{sink,
                          "native-4",
                          capture::CaptureTarget{window, 77},
                          options,
                          std::make_shared<AudioExclusions>(),
                          diagnostics,
                          &rt,
                          timer};
  }
  ~StartFixture() { rt.shutdown(); }

  // Waits until the sink has seen an event containing `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 3s) {
    return polling::until(
        [&] {
          for (const auto& e : sink->sessions())
            if (e.find(text) != std::string::npos) return true;
          return false;
        },
        limit);
  }
};

TEST(BroadcastStartFailures, Table) {
  const auto timer = std::make_shared<TimerResolution>();
  {
    StartFixture f;
    f.timer = timer;
    f.codecs.clear();
    auto started = start_broadcast_blocking(f.platform(), f.start(false, true, false));
    EXPECT_EQ(started.message(), sentences::kNoEncoder);
  }
  {
    StartFixture f;
    f.timer = timer;
    f.window_pid = 0;
    auto started = start_broadcast_blocking(f.platform(), f.start(true, true, false));
    EXPECT_EQ(started.message(), "Janela indisponível");
    // Without audio the window's process is never asked for.
    auto silent = start_broadcast_blocking(f.platform(), f.start(true, false, false));
    EXPECT_TRUE(silent);
  }
  {
    StartFixture f;
    f.timer = timer;
    f.backend.refuse = "a janela sumiu";
    auto started = start_broadcast_blocking(f.platform(), f.start(false, false, false));
    EXPECT_EQ(started.message(), "Não foi possível capturar esta janela: a janela sumiu");
  }
  EXPECT_EQ(timer->holders(), 0u);  // every failed start gave it back
}

TEST(BroadcastStart, ForwardsWatchesAndStops) {
  StartFixture f;
  auto started = start_broadcast_blocking(f.platform(), f.start(true, true, true));
  ASSERT_TRUE(started) << started.message();
  auto session = std::move(started).value();
  EXPECT_EQ(f.backend.capture->target.id, 77u);
  EXPECT_EQ(session->broadcast().keyframe_requests(), 1u);  // the record asks for one at once
  EXPECT_TRUE(f.wait_for(R"({"kind":"capture-policy","message":"borderless","session":"native-4"})"));
  // The audio thread's failure reaches the page; the broadcast goes on.
  EXPECT_TRUE(f.wait_for(R"({"kind":"audio-error","message":"Som indisponível","session":"native-4"})"));

  // A packet the encoder queues reaches every subscriber of the video broadcast.
  auto receiver = session->video_broadcast().subscribe();
  capture::MediaPacket packet;
  packet.data = std::make_shared<const std::vector<std::uint8_t>>(3, 7);
  ASSERT_EQ(session->broadcast().video_queue()->try_send(packet), runtime::TrySend::sent);
  std::optional<runtime::Received<capture::MediaPacket>> got;
  for (int i = 0; i < 300 && !got; ++i) {
    got = receiver.try_receive();
    if (!got) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<capture::MediaPacket>(*got).data->size(), 3u);

  // The window is minimised and restored; the diagnostics line counts frames, bytes and peers.
  f.backend.capture->minimised = true;
  EXPECT_TRUE(f.wait_for(R"("kind":"paused","message":"Transmissão pausada. A janela está minimizada.")"));
  f.backend.capture->minimised = false;
  EXPECT_TRUE(f.wait_for(R"("kind":"resumed","message":"")"));
  EXPECT_TRUE(f.wait_for(R"("message":"captured=0 encoded_bytes=0 peers=0")"));

  // An error on the capture side: "error" then "ended".
  {
    std::lock_guard lock(f.backend.capture->mutex);
    f.backend.capture->sink->on_failed(Error("Falha na captura"));
  }
  EXPECT_TRUE(f.wait_for(R"({"kind":"ended")"));
  auto events = f.sink->sessions();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2],
            R"({"kind":"error","message":"Falha na captura","session":"native-4"})");

  auto stopped = boost::asio::co_spawn(f.rt.executor(), stop_media_session(session), boost::asio::use_future);
  stopped.get();
  EXPECT_TRUE(f.backend.capture->stopped);
  EXPECT_NE(f.backend.capture->stopped_on, std::this_thread::get_id());
  // Both queues closed, so the forwarders let go; with the record gone the broadcast closes.
  session.reset();
  std::optional<runtime::Received<capture::MediaPacket>> end;
  for (int i = 0; i < 300; ++i) {
    end = receiver.try_receive();
    if (end && std::holds_alternative<runtime::Closed>(*end)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(*end));
}

TEST(BroadcastStart, NoDiagnosticsWithoutTheSwitch) {
  StartFixture f;
  auto started = start_broadcast_blocking(f.platform(), f.start(false, false, false));
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(1500ms);
  (*started)->end();
  EXPECT_TRUE(f.wait_for(R"("kind":"ended")"));
  for (const auto& e : f.sink->sessions()) {
    EXPECT_EQ(e.find("capture-policy"), std::string::npos);
    EXPECT_EQ(e.find("capture-stats"), std::string::npos);
    EXPECT_EQ(e.find("paused"), std::string::npos);
  }
}

}  // namespace
}  // namespace kilu::media
