// The screen-share benchmark's native sender: the program's capture of the first monitor of
// $DISPLAY, its encoder thread (libavcodec) and its WebRTC stack, answering the offers of any
// number of viewers with one H.264 encode shared by all of them. Driven by
// bench/screen_share_bench.js in JSON lines on stdin/stdout:
//   in:  {"type":"start","width":w,"height":h,"fps":f,"bitrate":b,"chain":"session"|"stack"}
//        (chain "session", the default: each offer is answered by the program's own answer to a
//        viewer, on a media session record, with the program's interceptors (congestion control,
//        pacer with audio priority, keyframe gate); "stack": the stack's default interceptors only,
//        nothing that paces)
//        {"type":"offer","id":n,"sdp":...}  {"type":"candidate","id":n,"candidate":{...}}
//        {"type":"close"}
//   out: {"type":"started","settings":"WxH@F"}  {"type":"answer","id":n,"sdp":...}
//        {"type":"candidate","id":n,"candidate":{...}}  {"type":"state","id":n,"state":...}
//        {"type":"error","id":n,"message":...}  {"type":"closed"}
//
// Threads: main reads the commands and owns everything; the distribution thread ("kilu-bench-out",
// started by the start command, joined by main after the broadcast stopped, which closes the
// queue it reads) hands each encoded unit to every connected viewer; the capture and encoder
// threads belong to the Broadcast, the network thread and the two executor threads to main.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "capture/avcodec_encoder.h"
#include "capture/broadcast.h"
#include "capture/x11/x11_capture.h"
#include "media/media_session.h"
#include "media/peer_answer.h"
#include "media/peer_codecs.h"
#include "media/peer_interceptors.h"
#include "rtc/nice_agent.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_packetizer.h"

namespace {

using namespace kilu;
using namespace kilu::rtc;

std::mutex out_mutex;
void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << dump_json(j) << std::endl;
}

constexpr std::uint32_t kVideoSsrc = 1001;

class Handler : public PeerEventHandler {
 public:
  Handler(int id, std::shared_ptr<std::atomic<bool>> connected, capture::Broadcast* broadcast)
      : id_(id), connected_(std::move(connected)), broadcast_(broadcast) {}
  Job on_ice_candidate(IceCandidate c) override {
    Json j{{"type", "candidate"}, {"id", id_}};
    j["candidate"] = {{"candidate", c.candidate},
                      {"sdpMid", c.sdp_mid ? Json(*c.sdp_mid) : Json(nullptr)},
                      {"sdpMLineIndex", c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json(nullptr)}};
    emit(j);
    co_return;
  }
  Job on_connection_state_change(PeerConnectionState s) override {
    emit({{"type", "state"}, {"id", id_}, {"state", to_string(s)}});
    if (s == PeerConnectionState::connected) {
      // A new viewer decodes from the next keyframe.
      *connected_ = true;
      broadcast_->request_keyframe();
    } else if (s == PeerConnectionState::failed || s == PeerConnectionState::closed) {
      *connected_ = false;
    }
    co_return;
  }

 private:
  int id_;
  std::shared_ptr<std::atomic<bool>> connected_;
  capture::Broadcast* broadcast_;
};

struct Viewer {
  int id = 0;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Track> video;
  // Set by the interceptors when video backed up or was lost: the viewer waits for a keyframe.
  media::KeyframeGate keyframe_gate = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RtpPacketizer> packetizer;  // used by the distribution thread only
};

// Hands every encoded unit to every connected viewer, until the broadcast closes its queue.
// Keyframe requests of the session record (its interceptors and peer events raise them) go to the
// broadcast's encoder.
void distribute(capture::Broadcast& broadcast, capture::BroadcastState* session_state,
                std::mutex& viewers_mutex, std::vector<std::unique_ptr<Viewer>>& viewers) {
  while (auto unit = broadcast.video_queue().receive()) {
    if (session_state && session_state->take_keyframe_request()) broadcast.request_keyframe();
    const auto samples = static_cast<std::uint32_t>(unit->duration.count() * 90 / 1'000'000);
    std::lock_guard lock(viewers_mutex);
    for (auto& v : viewers) {
      if (!v->packetizer) continue;
      if (!*v->connected || (*v->keyframe_gate && !unit->is_keyframe)) {
        v->packetizer->skip(samples);
        continue;
      }
      if (unit->is_keyframe) *v->keyframe_gate = false;
      auto packets = v->packetizer->packetize(ByteView(unit->data->data(), unit->data->size()), samples,
                                              std::chrono::steady_clock::now());
      if (packets)
        for (auto& p : *packets) (void)v->video->write(std::move(p));
    }
  }
}

// Peer events of the session's answers, as the page would get them, turned into the driver's lines.
class EventLines final : public media::MediaEventSink {
 public:
  void session_event(const std::string&) override {}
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

// Runs the session's answer and hands its result to `done` (nothing when it threw).
boost::asio::awaitable<void> answer_into(std::promise<std::optional<Result<media::AnswerResult>>>* done,
                                         std::shared_ptr<media::MediaSession> session,
                                         media::AnswerRequest request, media::PeerNetwork where,
                                         media::StartPeerSenders start_senders) {
  try {
    done->set_value(co_await media::answer_offer(std::move(session), std::move(request), where,
                                                 std::move(start_senders)));
  } catch (...) {
    done->set_value(std::nullopt);
  }
}

// The stack's default interceptors and the program's keyframe requests, nothing that paces.
Status stack_chain(InterceptorRegistry& registry, const media::RaiseKeyframe& keyframe) {
  if (Status st = registry.add_default_set(); !st) return st;
  return registry.add([keyframe](const InterceptorContext&) -> Result<std::unique_ptr<Interceptor>> {
    return std::unique_ptr<Interceptor>(std::make_unique<media::Feedback>(keyframe));
  });
}

}  // namespace

int main() {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  NetworkThread network;

  const auto backend = capture::make_platform_capture_backend();
  std::unique_ptr<capture::Broadcast> broadcast;
  std::mutex viewers_mutex;
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::thread distributor;
  bool session_chain = true;
  std::shared_ptr<media::MediaSession> session;
  auto events = std::make_shared<EventLines>();

  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = parse_json(line);
    if (!msg) continue;
    const std::string type = msg->value("type", "");
    if (type == "start" && !broadcast) {
      auto monitors = backend->list_monitors();
      if (!monitors || monitors->empty()) {
        emit({{"type", "error"}, {"message", "no monitor on $DISPLAY"}});
        continue;
      }
      capture::BroadcastRequest request;
      request.target = {false, monitors->front().id};
      request.options = {msg->value("height", 1080u), msg->value("fps", 60u),
                         msg->value("bitrate", 8'000'000u)};
      request.h264_wanted = true;
      session_chain = msg->value("chain", std::string("session")) != "stack";
      if (session_chain) {
        media::Options options;
        options.resolution = request.options.resolution;
        options.fps = request.options.fps;
        options.bitrate = request.options.bitrate;
        auto made = media::make_media_session({"native-1", {media::CodecKind::h264}, options, nullptr});
        if (!made) {
          emit({{"type", "error"}, {"message", made.message()}});
          continue;
        }
        session = *made;
      }
      auto started = capture::Broadcast::start(*backend, request, capture::open_video_encoder);
      if (!started) {
        emit({{"type", "error"}, {"message", started.message()}});
        continue;
      }
      broadcast = std::move(*started);
      distributor = std::thread([&] {
        pthread_setname_np(pthread_self(), "kilu-bench-out");
        distribute(*broadcast, session ? session->capture_state.get() : nullptr, viewers_mutex, viewers);
      });
      emit({{"type", "started"},
            {"settings",
             std::to_string(request.options.resolution) + "p" + std::to_string(request.options.fps)}});
    } else if (type == "offer" && broadcast && session) {
      const int id = msg->value("id", 0);
      std::promise<std::optional<Result<media::AnswerResult>>> done;
      auto answered = done.get_future();
      media::AnswerRequest request{events, std::to_string(id), (*msg)["sdp"], {}, false};
      media::PeerNetwork where{network, io.get_executor(), {"0.0.0.0:0"}};
      auto start_senders = [&viewers_mutex, &viewers, id](media::NewPeer peer) {
        auto viewer = std::make_unique<Viewer>();
        viewer->id = id;
        *viewer->connected = true;  // the stack drops what is written before it connects
        viewer->pc = peer.connection;
        viewer->video = peer.video_track;
        viewer->packetizer = peer.video_packetizer;
        viewer->keyframe_gate = media::KeyframeGate(peer.flags, &peer.flags->keyframe_gate);
        std::lock_guard lock(viewers_mutex);
        viewers.push_back(std::move(viewer));
      };
      boost::asio::co_spawn(io, answer_into(&done, session, std::move(request), where, start_senders),
                            boost::asio::detached);
      auto result = answered.get();
      if (!result || !*result) {
        emit({{"type", "error"}, {"id", id}, {"message", result ? result->message() : "exception"}});
        continue;
      }
      emit({{"type", "answer"}, {"id", id}, {"sdp", (*result)->description.sdp}});
    } else if (type == "offer" && broadcast) {
      auto viewer = std::make_unique<Viewer>();
      viewer->id = msg->value("id", 0);
      capture::Broadcast* b = broadcast.get();
      InterceptorRegistry registry;
      if (Status st = stack_chain(registry, [b] { b->request_keyframe(); }); !st) {
        emit({{"type", "error"}, {"id", viewer->id}, {"message", st.message()}});
        continue;
      }
      auto handler = std::make_shared<Handler>(viewer->id, viewer->connected, broadcast.get());
      auto created =
          PeerConnection::create(network, io.get_executor(), Configuration{}, handler, std::move(registry));
      if (!created) {
        emit({{"type", "error"}, {"id", viewer->id}, {"message", created.message()}});
        continue;
      }
      viewer->pc = *created;
      const CodecCapability cap = media::video_codec_parameters(media::CodecKind::h264);
      auto track = viewer->pc->add_track({MediaKind::video, "bench", "bench-video", kVideoSsrc, cap});
      if (!track) {
        emit({{"type", "error"}, {"id", viewer->id}, {"message", track.message()}});
        continue;
      }
      viewer->video = *track;
      Status st = viewer->pc->set_remote_description({DescriptionType::offer, (*msg)["sdp"]});
      auto answer = st ? viewer->pc->create_answer() : Result<SessionDescription>(st.error());
      if (answer) st = viewer->pc->set_local_description(*answer);
      if (!answer || !st || !viewer->video->payload_type()) {
        emit({{"type", "error"},
              {"id", viewer->id},
              {"message", !answer ? answer.message()
                          : !st   ? st.message()
                                  : "no H.264"}});
        continue;
      }
      emit({{"type", "answer"}, {"id", viewer->id}, {"sdp", viewer->pc->local_description()->sdp}});
      viewer->packetizer = std::make_shared<RtpPacketizer>(
          RtpPacketizerConfig{media::kPacketSize, *viewer->video->payload_type(), kVideoSsrc, 90000},
          make_payloader(cap.mime_type));
      std::lock_guard lock(viewers_mutex);
      viewers.push_back(std::move(viewer));
    } else if (type == "candidate") {
      const int id = msg->value("id", 0);
      std::shared_ptr<PeerConnection> pc;
      {
        std::lock_guard lock(viewers_mutex);
        for (auto& v : viewers)
          if (v->id == id) pc = v->pc;
      }
      if (!pc) continue;
      const auto& c = (*msg)["candidate"];
      IceCandidate ic;
      ic.candidate = c.value("candidate", "");
      if (c.contains("sdpMid") && c["sdpMid"].is_string()) ic.sdp_mid = c["sdpMid"];
      (void)pc->add_ice_candidate(ic);
    } else if (type == "close") {
      break;
    }
  }
  // The broadcast first (its queue closes and the distribution thread ends), then the viewers.
  if (broadcast) (void)broadcast->stop();
  if (distributor.joinable()) distributor.join();
  for (auto& v : viewers) {
    std::promise<void> closed;
    v->pc->close([&] { closed.set_value(); });
    closed.get_future().wait();
  }
  viewers.clear();
  session.reset();
  broadcast.reset();
  emit({{"type", "closed"}});
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
