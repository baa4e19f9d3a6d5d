// A real broadcast, picked and selected through the select's verb: the pattern window on Xvfb
// captured as a monitor, encoded by the real H.264 encoder, a tone of a real player process
// through PulseAudio encoded as Opus, both forwarded into the session's broadcasts; then the stop.
// Run with --media-diagnostics on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "capture/x11_fixtures.h"
#include "fakes.h"
#include "media/broadcast_platform.h"
#include "runtime/runtime.h"
#include "support/polling.h"
#include "support/session_lines.h"

extern char** environ;

namespace kilu::media {
namespace {

using namespace std::chrono_literals;

class TonePlayer {
 public:
  TonePlayer() {
    char* argv[] = {const_cast<char*>(KILU_TONE), const_cast<char*>("440"), const_cast<char*>("0.4"),
                    nullptr};
    EXPECT_EQ(posix_spawn(&pid_, KILU_TONE, nullptr, nullptr, argv, environ), 0);
  }
  ~TonePlayer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(RealBroadcast, CapturesEncodesForwardsAndStops) {
  // 480 x 360 at the top left of the 1920 x 1080 screen: 320 x 240 once scaled to 720 lines.
  capture::testing::PatternWindow window(0, 0, 480, 360);
  window.sync();
  TonePlayer tone;
  // Declared in the program's order: the media state outlives the runtime.
  MediaState state(true, system_media_platform());
  runtime::Runtime rt;
  auto sink = std::make_shared<testing::RecordingSink>();
  Options options;
  options.resolution = 720;
  options.fps = 30;
  options.bitrate = 2'000'000;
  options.audio = true;
  // The first monitor, picked and selected as the commands do.
  auto started = session_lines::start_monitor_broadcast(state, rt, sink, options);
  ASSERT_TRUE(started) << started.message();
  std::shared_ptr<MediaSession> session = std::move(started).value();
  const std::string id = session->session_id();
  EXPECT_EQ(session->video_codecs().front(), CodecKind::h264);

  auto video = session->video_broadcast().subscribe();
  auto audio = session->audio_broadcast().subscribe();
  session->set_codec_wanted(CodecKind::h264, true);  // what a peer's answer does

  capture::testing::Decoder decoder("h264");
  bool bars = false;
  std::size_t loud_audio = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((!bars || loud_audio < 10) && std::chrono::steady_clock::now() < until) {
    while (auto item = video.try_receive()) {
      if (const auto* p = std::get_if<MediaPacket>(&*item)) {
        EXPECT_EQ(p->kind, CodecKind::h264);
        if (auto picture = decoder.decode(*p->data))
          bars = bars || capture::testing::shows_bars(*picture, 100, 320);
      }
    }
    while (auto item = audio.try_receive()) {
      if (const auto* p = std::get_if<MediaPacket>(&*item)) {
        EXPECT_EQ(p->kind, CodecKind::opus);
        if (p->data->size() > 20) ++loud_audio;  // silence is a few bytes
      }
    }
    window.change();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(bars);
  EXPECT_GE(loud_audio, 10u);

  auto has = [&](const std::string& text) {
    for (const auto& e : sink->sessions())
      if (e.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(R"({"kind":"capture-policy","message":"borderless","session":")" + id + "\"}"));
  polling::until([&] { return has("capture-stats"); }, 3s);
  EXPECT_TRUE(has(R"("kind":"capture-stats","message":"captured=)"));

  EXPECT_TRUE(boost::asio::co_spawn(rt.executor(), state.stop_current(id), boost::asio::use_future).get());
  polling::until([&] { return has(R"("kind":"ended")"); }, 3s);
  EXPECT_TRUE(
      has(R"({"kind":"ended","message":"A janela foi fechada ou a transmissão terminou.","session":")" + id +
          "\"}"));
  session.reset();
  // Both broadcasts close once the threads ended and the record is gone.
  auto closed = [](PacketReceiver& r) {
    return polling::until(
        [&] {
          while (auto item = r.try_receive()) {
            if (std::holds_alternative<runtime::Closed>(*item)) return true;
          }
          return false;
        },
        2s);
  };
  EXPECT_TRUE(closed(video));
  EXPECT_TRUE(closed(audio));
  rt.shutdown();
  state.release_media();
}

}  // namespace
}  // namespace kilu::media
