// The select's verb on a fake capture platform: a chosen source started and made current, the
// start's failures answering the pick, the forwarding of packets into the broadcasts, the watch
// task's events and the stop, and a reset racing the select.
#include <gtest/gtest.h>

#include <atomic>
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
using testing::run_task;

constexpr char kSource[] = "native-source";

// A media state whose capture backend is a fake, a runtime, and the platform of the start.
struct StartFixture {
  explicit StartFixture(bool diagnostics = false, bool with_backend = true)
      : state(diagnostics, MediaPlatform{{}, with_backend ? make_backend() : nullptr}) {}
  // As in the program: the runtime's tasks end first, then the media state lets go of its session.
  ~StartFixture() {
    rt.shutdown();
    state.release_media();
  }

  std::function<std::unique_ptr<capture::CaptureBackend>()> make_backend() {
    return [this] {
      auto made = std::make_unique<FakeBackend>();
      made->capture = capture;
      made->refuse = refuse;
      return made;
    };
  }

  BroadcastPlatform platform() {
    BroadcastPlatform p;
    p.native_codecs = [this] { return codecs; };
    p.make_audio_platform = [this]() -> Result<capture::audio::AudioPlatform> {
      return Error(audio_failure);
    };
    p.window_process = [this](std::uint32_t) { return window_pid; };
    return p;
  }

  // Opens a pick of one source (a window or a monitor, id 77) with the requested options.
  runtime::OneShotReceiver<Result<PickResult>> open_pick(bool window, Options requested = {}) {
    auto [reply, answer] = runtime::oneshot<Result<PickResult>>();
    SourceTable sources{{kSource, CaptureSource{{window, 77}, "Editor"}}};
    EXPECT_TRUE(state.begin_pick({std::move(reply), requested, sink, std::move(sources)}));
    return std::move(answer);
  }

  // Opens a pick and selects its source: the pick's answer.
  Result<PickResult> select(bool window, bool audio, Options requested = {}) {
    auto answer = open_pick(window, requested);
    const Status selected = run_task(start_chosen_broadcast(state, platform(), rt, kSource, audio));
    EXPECT_TRUE(selected) << selected.message();
    auto answered = answer.try_receive();
    if (!answered) return Error("the pick was not answered");
    return std::move(*answered);
  }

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

  // What the backend's capturer records; shared by every capture the backend starts.
  std::shared_ptr<testing::FakeCapture> capture = std::make_shared<testing::FakeCapture>();
  std::string refuse;
  std::vector<CodecKind> codecs{CodecKind::h264};
  std::string audio_failure = "Som indisponível";
  std::optional<std::uint32_t> window_pid = 42;
  MediaState state;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST(SelectSource, StartsTheChosenSourceAndMakesItCurrent) {
  StartFixture f;
  Options requested;
  requested.resolution = 720;
  requested.audio = true;
  auto first = f.select(false, false, requested);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(first->source_name, "Editor");
  EXPECT_FALSE(first->has_audio);  // the picker's choice wins over the page's request
  EXPECT_EQ(first->codecs, std::vector<CodecKind>{CodecKind::h264});
  EXPECT_EQ(f.capture->target.id, 77u);
  auto current = f.state.find_session(first->session);
  ASSERT_TRUE(current) << current.message();
  EXPECT_EQ((*current)->options().resolution, 720u);
  EXPECT_FALSE((*current)->options().audio);
  EXPECT_EQ(f.state.take_pick()->has_value(), false);  // the pick was taken

  // A second select replaces the first session, which is stopped before the pick resolves.
  f.capture->stopped = false;
  auto second = f.select(false, true);
  ASSERT_TRUE(second) << second.message();
  EXPECT_NE(second->session, first->session);
  EXPECT_TRUE(second->has_audio);
  EXPECT_TRUE((*current)->ended());
  EXPECT_TRUE(f.capture->stopped);
  EXPECT_EQ(f.state.find_session(first->session).message(), "Transmissão encerrada");
  EXPECT_TRUE(f.state.find_session(second->session));

  // A pick whose waiting side is gone: the new session is stopped, never left running.
  f.capture->stopped = false;
  (void)f.open_pick(false);  // the receiver is dropped at once
  EXPECT_TRUE(run_task(start_chosen_broadcast(f.state, f.platform(), f.rt, kSource, false)));
  EXPECT_TRUE(f.capture->stopped);
  EXPECT_EQ(f.state.find_session("native-3").message(), "Transmissão encerrada");
  EXPECT_TRUE(run_task(f.state.stop_current(second->session)));
}

TEST(SelectSource, RefusalsLeaveThePickAsItWas) {
  StartFixture f;
  EXPECT_EQ(run_task(start_chosen_broadcast(f.state, f.platform(), f.rt, kSource, false)).message(),
            "Seletor encerrado");
  auto answer = f.open_pick(false);
  EXPECT_EQ(run_task(start_chosen_broadcast(f.state, f.platform(), f.rt, "native-9", false)).message(),
            "Escolha uma tela ou janela");
  EXPECT_FALSE(answer.try_receive());
  EXPECT_TRUE(f.state.take_pick()->has_value());  // still open, and nothing was captured
  EXPECT_FALSE(f.capture->sink);
}

// Each failed start answers the pick with its sentence, makes nothing current and gives the timer
// resolution back.
TEST(SelectSource, FailedStartsAnswerThePick) {
  struct Case {
    const char* name;
    std::function<void(StartFixture&)> arrange;
    bool window;
    bool audio;
    std::string answer;  // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"no encoder", [](StartFixture& f) { f.codecs.clear(); }, false, true, sentences::kNoEncoder},
      {"window without owner", [](StartFixture& f) { f.window_pid = 0; }, true, true, "Janela indisponível"},
      // Without audio the window's process is never asked for.
      {"window without owner, silent", [](StartFixture& f) { f.window_pid = 0; }, true, false, ""},
      {"capture refused", [](StartFixture& f) { f.refuse = "a janela sumiu"; }, false, false,
       "Não foi possível capturar esta janela: a janela sumiu"},
  };
  for (const auto& c : cases) {
    StartFixture f;
    c.arrange(f);
    auto answer = f.select(c.window, c.audio);
    if (c.answer.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.message();
      continue;
    }
    EXPECT_EQ(answer.message(), c.answer) << c.name;
    EXPECT_EQ(f.state.find_session("native-1").message(), "Transmissão encerrada") << c.name;
    EXPECT_EQ(f.state.timer_resolution()->holders(), 0u) << c.name;
  }
  StartFixture none(false, false);  // a platform without capture
  EXPECT_EQ(none.select(false, false).message(), sentences::kNoEncoder);
}

TEST(SelectSource, ForwardsWatchesAndStops) {
  StartFixture f(true);
  auto answer = f.select(true, true);
  ASSERT_TRUE(answer) << answer.message();
  auto session = f.state.find_session(answer->session).value();
  const std::string id = answer->session;
  EXPECT_EQ(session->broadcast().keyframe_requests(), 1u);  // the record asks for one at once
  EXPECT_TRUE(f.wait_for(R"({"kind":"capture-policy","message":"borderless","session":")" + id + "\"}"));
  // The audio thread's failure reaches the page; the broadcast goes on.
  EXPECT_TRUE(f.wait_for(R"({"kind":"audio-error","message":"Som indisponível","session":")" + id + "\"}"));

  // A packet the encoder queues reaches every subscriber of the video broadcast.
  auto receiver = session->video_broadcast().subscribe();
  capture::MediaPacket packet;
  packet.data = std::make_shared<const std::vector<std::uint8_t>>(3, 7);
  ASSERT_EQ(session->broadcast().video_queue()->try_send(packet), runtime::TrySend::sent);
  std::optional<runtime::Received<capture::MediaPacket>> got;
  ASSERT_TRUE(polling::until([&] { return (got = receiver.try_receive()).has_value(); }, 10s, 5ms));
  EXPECT_EQ(std::get<capture::MediaPacket>(*got).data->size(), 3u);

  // The window is minimised and restored; the diagnostics line counts frames, bytes and peers.
  f.capture->minimised = true;
  EXPECT_TRUE(f.wait_for(R"("kind":"paused","message":"Transmissão pausada. A janela está minimizada.")"));
  f.capture->minimised = false;
  EXPECT_TRUE(f.wait_for(R"("kind":"resumed","message":"")"));
  EXPECT_TRUE(f.wait_for(R"("message":"captured=0 encoded_bytes=0 peers=0")"));

  // An error on the capture side: "error" then "ended".
  {
    std::lock_guard lock(f.capture->mutex);
    f.capture->sink->on_failed(Error("Falha na captura"));
  }
  EXPECT_TRUE(f.wait_for(R"({"kind":"ended")"));
  auto events = f.sink->sessions();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2],
            R"({"kind":"error","message":"Falha na captura","session":")" + id + "\"}");

  auto stopped = boost::asio::co_spawn(f.rt.executor(), f.state.stop_current(id), boost::asio::use_future);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(f.capture->stopped);
  EXPECT_NE(f.capture->stopped_on, std::this_thread::get_id());
  // Both queues closed, so the forwarders let go; with the record gone the broadcast closes.
  session.reset();
  EXPECT_TRUE(polling::until(
      [&] {
        const auto end = receiver.try_receive();
        return end && std::holds_alternative<runtime::Closed>(*end);
      },
      10s, 5ms))
      << "the video broadcast never closed";
}

TEST(SelectSource, NoDiagnosticsWithoutTheSwitch) {
  StartFixture f;
  auto answer = f.select(false, false);
  ASSERT_TRUE(answer) << answer.message();
  std::this_thread::sleep_for(1500ms);
  f.state.find_session(answer->session).value()->end();
  EXPECT_TRUE(f.wait_for(R"("kind":"ended")"));
  for (const auto& e : f.sink->sessions()) {
    EXPECT_EQ(e.find("capture-policy"), std::string::npos);
    EXPECT_EQ(e.find("capture-stats"), std::string::npos);
    EXPECT_EQ(e.find("paused"), std::string::npos);
  }
}

// A page reset and a select let go at once from one start signal, the reset's thread starting a
// little later each round so that the two meet at every point of the select's taking of its pick.
// Whoever wins, no session may be left running: the reset stops it or the select does, or the
// select finds no pick.
TEST(SelectRacingAReset, LeavesNoSessionRunning) {
  StartFixture f;
  constexpr int kRounds = 200;
  int orphans = 0;
  int selected = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto answer = f.open_pick(false);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto wait_for_go = [&] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
    };
    std::thread select([&] {
      boost::asio::io_context io;
      auto task = boost::asio::co_spawn(
          io, start_chosen_broadcast(f.state, f.platform(), f.rt, kSource, false), boost::asio::use_future);
      wait_for_go();
      io.run();
      (void)task.get();
    });
    std::thread reset([&] {
      wait_for_go();
      for (int spin = 0; spin < round % 64; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      run_task(f.state.reset());
    });
    while (ready.load() < 2) {
    }
    go = true;
    select.join();
    reset.join();

    auto answered = answer.try_receive();
    if (!answered || !*answered) continue;
    ++selected;
    if (f.state.find_session((*answered)->session)) {
      ++orphans;
      EXPECT_TRUE(run_task(f.state.stop_current((*answered)->session)));
    }
  }
  EXPECT_EQ(orphans, 0) << "of " << kRounds << " rounds, " << selected << " selects answered";
}

}  // namespace
}  // namespace kilu::media
