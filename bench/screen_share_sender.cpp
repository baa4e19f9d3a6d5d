// The screen-share benchmark's native sender: the program's own media session on the first monitor
// of $DISPLAY, driven the way the page drives it. The broadcast is started by the broadcast start
// (capture, encoder thread, forwarding tasks into the session's broadcasts), each viewer's offer
// is answered by the answer command's body (the session's peer table, the program's interceptors
// for a viewer, the peer's RTP senders on the runtime), candidates, statistics and the stop go
// through the media commands' bodies too. One encode serves every viewer.
//
// Driven by bench/screen_share_bench.js in JSON lines on stdin/stdout:
//   in:  {"type":"start","height":h,"fps":f,"bitrate":b}
//        {"type":"offer","id":n,"sdp":...}  {"type":"candidate","id":n,"candidate":{...}}
//        {"type":"stats"}  {"type":"close"}
//   out: {"type":"started","settings":"HpF"}  {"type":"answer","id":n,"sdp":...}
//        {"type":"candidate","id":n,"candidate":{...}}  {"type":"state","id":n,"state":...}
//        {"type":"stats",...} (the session's counters and, per viewer, its sent stream as the page's
//        statistics show it)  {"type":"event",...} (session events)
//        {"type":"error","id":n,"message":...}  {"type":"closed"}
//
// Threads: main reads the commands and waits for each one's task; the runtime's worker and
// blocking threads (the peers' strands, their senders, the forwarding and watch tasks), the
// network thread of the media state, and the session's capture and encoder threads. The stop runs
// the session's orderly stop; the runtime is shut down before the media state goes, as in the
// program.
#include <boost/asio/awaitable.hpp>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "capture/x11/x11_capture.h"
#include "media/broadcast_platform.h"
#include "media/broadcast_start.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "media/peer_commands.h"
#include "media/peer_senders.h"
#include "runtime/runtime.h"

namespace {

using namespace kilu;

std::mutex out_mutex;
void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << dump_json(j) << std::endl;
}

// The main window's page events, turned into the driver's lines.
class EventLines final : public media::MediaEventSink {
 public:
  void session_event(const std::string& detail) override {
    if (auto j = parse_json(detail)) emit({{"type", "event"}, {"event", *j}});
  }
  void peer_event(const std::string& detail) override {
    auto j = parse_json(detail);
    if (!j || !j->is_object()) return;
    const int id = std::atoi(j->value("peer", std::string("0")).c_str());
    const std::string kind = j->value("kind", std::string());
    if (kind == "candidate")
      emit({{"type", "candidate"}, {"id", id}, {"candidate", (*j)["candidate"]}});
    else if (kind == "connection")
      emit({{"type", "state"}, {"id", id}, {"state", j->value("state", std::string())}});
  }
};

// Runs `task` on the runtime and waits for its result; none when it could not run or threw.
template <class T>
std::optional<T> run_task(runtime::Runtime& runtime, boost::asio::awaitable<T> task) {
  std::promise<std::optional<T>> done;
  auto result = done.get_future();
  auto wrapper = [](boost::asio::awaitable<T> inner,
                    std::promise<std::optional<T>>* out) -> boost::asio::awaitable<void> {
    try {
      out->set_value(co_await std::move(inner));
    } catch (...) {
      out->set_value(std::nullopt);
    }
  };
  if (!runtime.spawn(wrapper(std::move(task), &done))) return std::nullopt;
  return result.get();
}

boost::asio::awaitable<bool> stop_session(std::shared_ptr<media::MediaSession> session) {
  co_await media::stop_media_session(std::move(session));
  co_return true;
}

// A number of a statistics dictionary, 0 when absent.
double number(const SortedJson& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_number() ? found->get<double>() : 0;
}

// What the page's statistics of one viewer say about its video: what left for it, what its
// receiver reports say, and the congestion controller's target.
Json sent_video(const SortedJson& stats) {
  Json out = Json::object();
  for (const auto& [id, entry] : stats.items()) {
    const auto type = entry.value("type", std::string());
    const auto kind = entry.value("kind", std::string());
    if (type == "outbound-rtp" && kind == "video") {
      out["bytesSent"] = number(entry, "bytesSent");
      out["packetsSent"] = number(entry, "packetsSent");
      out["retransmitted"] = number(entry, "retransmittedPacketsSent");
      out["nacks"] = number(entry, "nackCount");
      out["plis"] = number(entry, "pliCount");
    } else if (type == "remote-inbound-rtp" && kind == "video") {
      out["packetsLost"] = number(entry, "packetsLost");
      out["fractionLost"] = number(entry, "fractionLost");
      out["reports"] = number(entry, "reportsReceived");
      out["rtt"] = number(entry, "roundTripTime");
    } else if (type == "candidate-pair") {
      out["target"] = number(entry, "availableOutgoingBitrate");
    }
  }
  return out;
}

}  // namespace

int main() {
  // Declared in the program's order: the media state outlives the runtime, whose tasks use it.
  media::MediaState state;
  runtime::Runtime runtime;
  const auto backend = capture::make_platform_capture_backend();
  auto window = std::make_shared<EventLines>();
  std::shared_ptr<media::MediaSession> session;
  std::vector<std::string> peers;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = parse_json(line);
    if (!msg || !msg->is_object()) continue;
    const std::string type = msg->value("type", "");
    if (type == "start" && !session) {
      auto monitors = backend->list_monitors();
      if (!monitors || monitors->empty()) {
        emit({{"type", "error"}, {"message", "no monitor on $DISPLAY"}});
        continue;
      }
      media::Options options;
      options.resolution = msg->value("height", 1080u);
      options.fps = msg->value("fps", 60u);
      options.bitrate = msg->value("bitrate", 8'000'000u);
      media::BroadcastStart start;
      start.main_window = window;
      start.session_id = media::next_media_id(state);
      start.target = {false, monitors->front().id};
      start.options = options;
      start.audio_exclusions = state.audio_exclusions;
      start.runtime = &runtime;
      const auto platform = media::system_broadcast_platform(*backend);
      auto started = run_task(runtime, runtime.run_blocking([&platform, start]() mutable {
        return media::start_broadcast_blocking(platform, std::move(start));
      }));
      if (!started || !*started || !**started) {
        emit({{"type", "error"},
              {"message", !started    ? "the start did not run"
                          : !*started ? started->message()
                                      : (*started)->message()}});
        continue;
      }
      session = ***started;
      if (auto current = state.current_session.lock()) **current = session;
      emit({{"type", "started"},
            {"settings", std::to_string(options.resolution) + "p" + std::to_string(options.fps)}});
    } else if (type == "offer" && session) {
      const std::string id = std::to_string(msg->value("id", 0));
      media::PeerNetwork network{state.network_thread(), runtime.executor()};
      auto answer =
          run_task(runtime, media::media_answer(state, window, session->session_id, id,
                                                msg->value("sdp", std::string()), {}, false,
                                                std::move(network), media::peer_senders_starter(runtime)));
      if (!answer || !*answer) {
        emit({{"type", "error"},
              {"id", msg->value("id", 0)},
              {"message", answer ? answer->message() : "exception"}});
        continue;
      }
      peers.push_back(id);
      emit({{"type", "answer"}, {"id", msg->value("id", 0)}, {"sdp", (*answer)->description.sdp}});
    } else if (type == "candidate" && session) {
      auto candidate = media::read_ice_candidate((*msg)["candidate"]);
      if (!candidate) continue;
      (void)run_task(runtime, media::media_candidate(state, session->session_id,
                                                     std::to_string(msg->value("id", 0)), *candidate));
    } else if (type == "stats" && session) {
      Json out{{"type", "stats"},
               {"captured", session->capture_state->captured_frames()},
               {"encodedBytes", session->capture_state->encoded_bytes()}};
      const auto encoders = session->capture_state->encoder_stats();
      if (const auto h264 = encoders.find(media::CodecKind::h264); h264 != encoders.end())
        out["framesEncoded"] = h264->second.frames_encoded;
      Json sent = Json::object();
      for (const auto& id : peers) {
        auto stats = run_task(runtime, media::collect_peer_stats(state, session->session_id, id));
        if (stats && *stats) sent[id] = sent_video(**stats);
      }
      out["peers"] = std::move(sent);
      emit(out);
    } else if (type == "close") {
      break;
    }
  }
  if (session) {
    (void)run_task(runtime, stop_session(session));
    if (auto current = state.current_session.lock()) **current = nullptr;
    session.reset();
  }
  runtime.shutdown();
  state.release_media();
  emit({{"type", "closed"}});
  return 0;
}
