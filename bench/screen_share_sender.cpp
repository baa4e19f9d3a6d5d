// The screen-share benchmark's native sender: the program's own media session on the first monitor
// of $DISPLAY, driven the way the page drives it. The broadcast is picked and started by the
// select's verb (capture, encoder thread, forwarding tasks into the session's broadcasts, made the
// current session), each viewer's offer
// is answered by the answer command's body (the session's peer table, the program's interceptors
// for a viewer, the peer's RTP senders on the runtime), candidates, statistics and the stop go
// through the media commands' bodies too. One encode serves every viewer.
//
// Driven by bench/screen_share_bench.js in JSON lines on stdin/stdout:
//   in:  {"type":"start","height":h,"fps":f,"bitrate":b,"audio":bool,"window":id} (the first
//        monitor unless a window id is given; the audio of a window is its process's)
//        {"type":"offer","id":peer,"sdp":...}  {"type":"candidate","id":peer,"candidate":{...}}
//        {"type":"stats"}  {"type":"close"}
//   out: {"type":"started","settings":"HpF"}  {"type":"answer","id":peer,"sdp":...}
//        {"type":"candidate","id":peer,"candidate":{...}}  {"type":"state","id":peer,"state":...}
//        {"type":"stats",...} (the session's counters, the keyframes its encoder made, and, per viewer, its
//        sent stream as the page's statistics show it)  {"type":"event",...} (session events)
//        {"type":"error","id":peer,"message":...}  {"type":"closed"}
//        {"type":"watchdog",...} (with KILU_STALL_WATCHDOG set to a folder for the stacks: see
//        tests/support/stall_watchdog.h)
// (peer ids are strings; a viewer whose entry left the session's peer table is listed in the
// statistics' "gone")
//
// Threads: main reads the commands and waits for each one's task; the runtime's worker and
// blocking threads (the peers' strands, their senders, the forwarding and watch tasks), the
// network thread of the media state, and the session's capture and encoder threads. The stop runs
// the session's orderly stop; the runtime is shut down before the media state goes, as in the
// program.
#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "media/broadcast_platform.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "media/peer_commands.h"
#include "media/peer_senders.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "support/session_lines.h"
#include "support/stall_watchdog.h"

namespace {

using namespace kilu;

using runtime::testing::run_on;
using session_lines::emit_line;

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

// Counts the keyframes the session's encoder made, read from its video broadcast like a viewer's
// sender reads it; ends when the broadcast closes.
boost::asio::awaitable<void> count_keyframes(media::PacketReceiver video,
                                             std::shared_ptr<std::atomic<std::uint64_t>> keyframes) {
  for (;;) {
    auto item = co_await video.receive();
    if (std::holds_alternative<runtime::Closed>(item)) co_return;
    if (const auto* packet = std::get_if<media::MediaPacket>(&item); packet && packet->is_keyframe)
      ++*keyframes;
  }
}

}  // namespace

int main() {
  // Declared in the program's order: the media state outlives the runtime, whose tasks use it.
  media::MediaState state(false, media::system_media_platform());
  runtime::Runtime runtime;
  auto window = std::make_shared<session_lines::EventLines>();
  std::shared_ptr<media::MediaSession> session;
  std::vector<std::string> peers;
  auto keyframes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<stall::Watchdog> watchdog;
  if (const char* dir = std::getenv("KILU_STALL_WATCHDOG"); dir && *dir)
    watchdog.emplace(runtime, state.network_thread(), emit_line, stall::Watchdog::Options{.stacks_dir = dir});

  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = parse_json(line);
    if (!msg || !msg->is_object()) continue;
    const std::string type = msg->value("type", "");
    const std::string id = msg->value("id", std::string());
    try {
      if (type == "start" && !session) {
        media::Options options;
        options.resolution = msg->value("height", 1080u);
        options.fps = msg->value("fps", 60u);
        options.bitrate = msg->value("bitrate", 8'000'000u);
        options.audio = msg->value("audio", false);
        const auto shared = msg->value("window", 0u);
        auto started = shared != 0
                           ? session_lines::start_broadcast(state, runtime, window, options,
                                                            media::CaptureSource{{true, shared}, "bench"})
                           : session_lines::start_monitor_broadcast(state, runtime, window, options);
        if (!started) {
          emit_line({{"type", "error"}, {"message", started.message()}});
          continue;
        }
        session = *started;
        runtime.spawn(count_keyframes(session->video_broadcast().subscribe(), keyframes));
        emit_line({{"type", "started"},
                   {"settings", std::to_string(options.resolution) + "p" + std::to_string(options.fps)}});
      } else if (type == "offer" && session) {
        media::PeerNetwork network{state.network_thread(), runtime.executor()};
        auto answer =
            run_on(runtime, media::media_answer(state, window, session->session_id(), id,
                                                msg->value("sdp", std::string()), {}, false,
                                                std::move(network), media::peer_senders_starter(runtime)));
        if (!answer) {
          emit_line({{"type", "error"}, {"id", id}, {"message", answer.message()}});
          continue;
        }
        if (std::find(peers.begin(), peers.end(), id) == peers.end()) peers.push_back(id);
        emit_line({{"type", "answer"}, {"id", id}, {"sdp", answer->description.sdp}});
      } else if (type == "candidate" && session) {
        auto candidate = media::read_ice_candidate((*msg)["candidate"]);
        if (!candidate) continue;
        (void)run_on(runtime, media::media_candidate(state, session->session_id(), id, *candidate));
      } else if (type == "stats" && session) {
        Json out{{"type", "stats"},
                 {"captured", session->broadcast().captured_frames()},
                 {"encodedBytes", session->broadcast().encoded_bytes()},
                 {"keyframes", keyframes->load()}};
        const auto encoders = session->broadcast().encoder_stats();
        if (const auto h264 = encoders.find(media::CodecKind::h264); h264 != encoders.end())
          out["framesEncoded"] = h264->second.frames_encoded;
        Json sent = Json::object();
        Json gone = Json::array();
        for (const auto& id : peers) {
          auto stats = run_on(runtime, media::collect_peer_stats(state, session->session_id(), id));
          if (stats)
            sent[id] = sent_video(*stats);
          else
            gone.push_back(id);
        }
        out["peers"] = std::move(sent);
        out["gone"] = std::move(gone);
        emit_line(out);
      } else if (type == "close") {
        break;
      }
    } catch (const std::exception& e) {  // a task that threw or did not finish
      emit_line({{"type", "error"}, {"id", id}, {"message", e.what()}});
    }
  }
  const std::string session_id = session ? session->session_id() : std::string();
  session.reset();
  watchdog.reset();
  try {
    (void)run_on(runtime, state.stop_current(session_id));
  } catch (const std::exception&) {
    // The runtime's shutdown below still ends every task.
  }
  runtime.shutdown();
  state.release_media();
  emit_line({{"type", "closed"}});
  return 0;
}
