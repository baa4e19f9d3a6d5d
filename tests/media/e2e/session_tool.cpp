// The session side of the end-to-end test: the program's media state and media session on the
// first monitor of $DISPLAY, where a window of colour bars of its own is shown, with the audio of
// every application; driven the way the page drives it, through the bodies of the media commands.
// Run by session_e2e.js; "--media-diagnostics" as the first argument runs the program's switch.
//
// JSON lines on stdin/stdout:
//   in:  {"type":"start","resolution":r,"fps":f,"bitrate":b}
//        {"type":"offer","id":peer,"sdp":...}  {"type":"candidate","id":peer,"candidate":{...}}
//        {"type":"close_peer","id":peer}  {"type":"stats","id":peer}
//        {"type":"quality","resolution":r,"fps":f,"bitrate":b}  {"type":"stop"}  {"type":"close"}
//   out: {"type":"started","session":id}  {"type":"answer","id":peer,"sdp":...}
//        {"type":"candidate","id":peer,"candidate":{...}}  {"type":"state","id":peer,"state":...}
//        {"type":"event","event":{...}} (session events)  {"type":"done","of":type,"id":peer}
//        {"type":"error","of":type,"id":peer,"message":...}  {"type":"closed"}
// Every command but "candidate" is answered by one "done" or "error" line.
//
// Threads: main reads the commands and waits for each one's task; the "kilu-bars" thread owns the
// window and changes a corner of it every 40 ms (main stops and joins it); the runtime's worker
// and blocking threads, the media state's network thread and the session's capture, encoder and
// audio threads, as in the program. The runtime is shut down before the media state goes.
#include <pthread.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "capture/x11_fixtures.h"
#include "media/broadcast_platform.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "media/peer_commands.h"
#include "media/peer_senders.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "support/session_lines.h"

namespace {

using namespace kilu;
using runtime::testing::run_on;

using session_lines::emit_line;

// The colour bars (960 x 540 at the top left), changed in their black bar every 40 ms so that the
// screen keeps changing.
class BarsWindow {
 public:
  BarsWindow() {
    std::promise<void> shown;
    auto ready = shown.get_future();
    thread_ = std::thread([this, &shown] {
      pthread_setname_np(pthread_self(), "kilu-bars");
      capture::testing::PatternWindow window(0, 0, 960, 540);
      window.sync();
      shown.set_value();
      std::unique_lock lock(mutex_);
      while (!stop_) {
        lock.unlock();
        window.change();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(40), [this] { return stop_; });
      }
    });
    ready.wait();
  }
  ~BarsWindow() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

media::Options read_options(const Json& msg) {
  media::Options options;
  options.resolution = msg.value("resolution", 720u);
  options.fps = msg.value("fps", 15u);
  options.bitrate = msg.value("bitrate", 2'000'000u);
  options.audio = true;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const bool diagnostics = argc > 1 && std::string(argv[1]) == "--media-diagnostics";
  BarsWindow bars;
  // Declared in the program's order: the media state outlives the runtime, whose tasks use it.
  media::MediaState state(diagnostics, media::system_media_platform());
  runtime::Runtime runtime;
  auto window = std::make_shared<session_lines::EventLines>();
  std::string session_id;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = parse_json(line);
    if (!msg || !msg->is_object()) continue;
    const std::string type = msg->value("type", "");
    const std::string id = msg->value("id", std::string());
    auto answer = [&](const Status& status) {
      if (status)
        emit_line({{"type", "done"}, {"of", type}, {"id", id}});
      else
        emit_line({{"type", "error"}, {"of", type}, {"id", id}, {"message", status.message()}});
    };
    if (type == "start") {
      auto started = session_lines::start_monitor_broadcast(state, runtime, window, read_options(*msg));
      if (!started) {
        answer(started.error());
        continue;
      }
      session_id = (*started)->session_id();
      emit_line({{"type", "started"}, {"session", session_id}});
    } else if (type == "offer") {
      // Loopback candidates only: the viewers run on this machine.
      media::PeerNetwork network{state.network_thread(), runtime.executor(), {"127.0.0.1:0"}};
      auto answered = run_on(
          runtime, media::media_answer(state, window, session_id, id, msg->value("sdp", std::string()), {},
                                       false, std::move(network), media::peer_senders_starter(runtime)));
      if (!answered) {
        answer(answered.error());
        continue;
      }
      emit_line({{"type", "answer"}, {"id", id}, {"sdp", answered->description.sdp}});
    } else if (type == "candidate") {
      auto candidate = media::read_ice_candidate((*msg)["candidate"]);
      if (candidate) (void)run_on(runtime, media::media_candidate(state, session_id, id, *candidate));
    } else if (type == "close_peer") {
      answer(run_on(runtime, media::media_close_peer(state, window, session_id, id)));
    } else if (type == "stats") {
      auto stats = run_on(runtime, media::collect_peer_stats(state, session_id, id));
      answer(stats ? Status{} : Status(stats.error()));
    } else if (type == "quality") {
      answer(media::media_quality(state, session_id, read_options(*msg)));
    } else if (type == "stop") {
      answer(run_on(runtime, state.stop_current(session_id)));
    } else if (type == "close") {
      break;
    }
  }
  (void)run_on(runtime, state.stop_current(session_id));
  runtime.shutdown();
  state.release_media();
  emit_line({{"type", "closed"}});
  return 0;
}
