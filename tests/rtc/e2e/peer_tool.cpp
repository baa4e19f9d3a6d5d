// A test peer: our stack answering a remote offer and streaming a synthetic source (a moving
// pattern encoded with libavcodec, a tone encoded with libopus). It speaks JSON lines on
// stdin/stdout:
//   in:  {"type":"offer","sdp":...,"codec":"h264"|"av1","iceServers":[...],"relayOnly":bool,
//         "sessionBps":n}   (with sessionBps: congestion control and pacer, a 640x360 noisy
//                           source whose encoder follows the target, at most sessionBps)
//        {"type":"candidate","candidate":{"candidate":...,"sdpMid":...}}   {"type":"reports"}
//        {"type":"stats"}
//        {"type":"close"}
//   out: {"type":"answer","sdp":...}  {"type":"candidate",...}  {"type":"state","state":...}
//        {"type":"ice","state":...}
//        {"type":"keyframe-request"}  {"type":"reports","streams":{...}}  {"type":"closed"}
//        {"type":"stats","report":{...}}
//        {"type":"target","bps":n,"queued":n,"dropped":n,...}   (every 200 ms, with sessionBps)
//        {"type":"error","message":...}
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
#include <opus/opus.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "rtc/congestion_control.h"
#include "rtc/nice_agent.h"
#include "rtc/pacer.h"
#include "rtc/peer_connection.h"
#include "rtc/rtp_packetizer.h"

namespace {

using namespace kilu;
using namespace kilu::rtc;

// emit is called from the stdin loop, from handler callbacks on the io threads, from the encoder
// threads and from TargetSink. The mutex keeps each JSON line whole, and std::endl flushes so the
// reading side gets every line at once.
std::mutex out_mutex;
void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << dump_json(j) << std::endl;
}

// Frames are spaced 1000 / 30 = 33 ms apart in integer milliseconds, and each one advances the RTP
// timestamp by 90000 / 30 = 3000 ticks.
constexpr int kFps = 30;

// Where the congestion controller's target goes (the handler hands it on, on the strand): the
// encoder reads it, the test sees it.
class TargetSink {
 public:
  // Holds the controller's last target as given. The encoder follows encoder_rate, not this field.
  std::atomic<double> target{0};
  // What the encoder is told: 90 % of the target (room for its overshoot), less what waits in
  // the pacer (so that a backlog drains within about a second), at least half the target.
  std::atomic<double> encoder_rate{0};
  // Added to by the video thread and read when a target line is reported.
  std::atomic<std::uint64_t> encoded_bytes{0};  // what the encoder produced so far
  // Stays null until the pacer is built with sessionBps. Without a pacer, nothing counts as
  // waiting.
  std::atomic<const Pacer*> pacer{nullptr};     // read on the strand only
  // Stays null until the congestion controller is built. Only then are the signal and acked fields
  // reported.
  std::atomic<const CongestionControl*> control{nullptr};
  // Counts each queued packet as 1200 bytes. For a target of 1,000,000 with 10 packets queued,
  // waiting is 96,000 bits, and 900,000 - 96,000 = 804,000 lies inside [500,000, 900,000]. With
  // 100 packets queued the difference is negative, so the rate is clamped up to 500,000.
  void publish_target_bitrate(double bps) {
    target = bps;
    const double waiting = pacer.load() ? 8.0 * 1200 * static_cast<double>(pacer.load()->queued()) : 0.0;
    encoder_rate = std::clamp(0.9 * bps - waiting, 0.5 * bps, 0.9 * bps);
    const auto now = std::chrono::steady_clock::now();
    // The rate for the encoder is updated on every call, but the target line is sent at most once
    // per 200 ms. last_ is a plain field, so it relies on calls coming from one strand at a time.
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    Json j{{"type", "target"}, {"bps", bps}, {"encodedBytes", encoded_bytes.load()}};
    if (const Pacer* p = pacer.load()) {
      j["queued"] = p->queued();
      j["dropped"] = p->dropped();
    }
    if (const CongestionControl* c = control.load()) {
      j["signal"] = static_cast<int>(c->controller().delay_signal());
      j["acked"] = c->controller().acknowledged_bitrate().value_or(0);
    }
    emit(j);
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};

// Defaults are 320x240 at 500 kbps, fixed. An offer with sessionBps replaces them with a 640x360
// noisy source that follows encoder_rate.
struct VideoSource {
  int width = 320, height = 240;
  double bitrate = 500000;
  bool noise = false;                           // incompressible: the encoder spends its whole rate
  const std::atomic<double>* target = nullptr;  // followed when set (at most `bitrate`)
  std::atomic<std::uint64_t>* encoded_bytes = nullptr;
};

// Turns peer-connection events into JSON lines and sets the shared keyframe flag that the video
// thread consumes.
class Handler : public PeerEventHandler {
 public:
  Handler(std::shared_ptr<TargetSink> sink, std::atomic<bool>& keyframe)
      : sink_(std::move(sink)), keyframe_(keyframe) {}
  // Fulfilled on the first connected state, and awaited by the thread that starts the media.
  std::promise<void> connected;
  std::atomic<bool> connected_once{false};
  void on_target_bitrate(const TargetBitrate& target) override {
    sink_->publish_target_bitrate(target.bits_per_second);
  }
  void on_keyframe_request(const KeyframeRequest&) override {
    keyframe_ = true;
    emit({{"type", "keyframe-request"}});
  }
  // Returns a Job coroutine that finishes at once. The co_return is what makes the body a
  // coroutine.
  Job on_ice_candidate(IceCandidate c) override {
    Json j{{"type", "candidate"}};
    j["candidate"] = {{"candidate", c.candidate},
                      {"sdpMid", c.sdp_mid ? Json(*c.sdp_mid) : Json(nullptr)},
                      {"sdpMLineIndex", c.sdp_mline_index ? Json(*c.sdp_mline_index) : Json(nullptr)},
                      {"usernameFragment", c.username_fragment ? Json(*c.username_fragment) : Json(nullptr)}};
    emit(j);
    co_return;
  }
  Job on_connection_state_change(PeerConnectionState s) override {
    emit({{"type", "state"}, {"state", to_string(s)}});
    // The exchange ensures that only the first connected state sets the promise. A std::promise
    // throws if set twice, so a later reconnect must not set it again.
    if (s == PeerConnectionState::connected && !connected_once.exchange(true)) connected.set_value();
    co_return;
  }
  Job on_ice_connection_state_change(IceConnectionState s) override {
    emit({{"type", "ice"}, {"state", to_string(s)}});
    co_return;
  }

 private:
  const std::shared_ptr<TargetSink> sink_;
  std::atomic<bool>& keyframe_;
};

// A moving diagonal pattern, encoded at 30 fps, as long as running is set.
void stream_video(const std::string& codec_name, const VideoSource& source, Track& track,
                  RtpPacketizer& packetizer, std::atomic<bool>& running, std::atomic<bool>& keyframe) {
  const int kWidth = source.width, kHeight = source.height;
  // Any codec name other than "av1" selects libx264.
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name == "av1" ? "libaom-av1" : "libx264");
  if (!codec) {
    emit({{"type", "error"}, {"message", "encoder missing"}});
    return;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->time_base = {1, kFps};
  ctx->framerate = {kFps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->bit_rate = static_cast<std::int64_t>(source.bitrate);
  // For the noisy source the rate is also capped, with a buffer of a quarter second. At 1,000,000
  // bps the buffer is 250,000 bits.
  if (source.noise) {
    ctx->rc_max_rate = ctx->bit_rate;
    ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate / 4);
  }
  // A keyframe every 60 frames, about every 2 s at 30 fps. With no B-frames, packets come out in
  // input order, one per frame.
  ctx->gop_size = 60;
  ctx->max_b_frames = 0;
  if (codec_name == "av1") {
    av_opt_set(ctx->priv_data, "usage", "realtime", 0);
    av_opt_set_int(ctx->priv_data, "cpu-used", 8, 0);
    av_opt_set_int(ctx->priv_data, "lag-in-frames", 0, 0);
  } else {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "profile", "baseline", 0);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    emit({{"type", "error"}, {"message", "encoder open failed"}});
    avcodec_free_context(&ctx);
    return;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  auto next = std::chrono::steady_clock::now();
  std::uint32_t random = 2463534242u;
  for (std::int64_t n = 0; running; ++n) {
    // Before the first target arrives (t is 0) the source's own bitrate is used. Any target is
    // held between 100,000 bps and that bitrate.
    if (source.target) {
      const double t = source.target->load();
      const auto rate =
          static_cast<std::int64_t>(std::clamp(t > 0 ? t : source.bitrate, 100000.0, source.bitrate));
      // The encoder is reconfigured only on a change of more than 3 %. From 800,000, a new rate of
      // 820,000 differs by 20,000, which is under 24,000, so it is ignored.
      if (std::abs(static_cast<double>(rate - ctx->bit_rate)) > 0.03 * static_cast<double>(ctx->bit_rate)) {
        ctx->bit_rate = ctx->rc_max_rate = rate;  // libx264 reconfigures itself on the next frame
        ctx->rc_buffer_size = static_cast<int>(rate / 4);
      }
    }
    // Makes the frame's buffers writable before they are overwritten, since the encoder may still
    // hold a reference to the previous picture.
    av_frame_make_writable(frame);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // The luma stripes run diagonally and shift by 4 per frame.
        std::uint8_t v = static_cast<std::uint8_t>((x + y + 4 * n) & 0xFF);
        if (source.noise) {
          // A xorshift step. It needs a nonzero state, which the seed gives, and only its low 6
          // bits are XORed into the pixel.
          random ^= random << 13;
          random ^= random >> 17;
          random ^= random << 5;
          v = static_cast<std::uint8_t>(v ^ (random & 0x3F));
        }
        frame->data[0][y * frame->linesize[0] + x] = v;
      }
    // The chroma planes are half size in each direction for YUV 4:2:0.
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < kWidth / 2; ++x) {
        frame->data[1][y * frame->linesize[1] + x] =
            static_cast<std::uint8_t>(128 + 60 * std::sin((x + n) / 20.0));
        frame->data[2][y * frame->linesize[2] + x] =
            static_cast<std::uint8_t>(128 + 60 * std::cos((y + n) / 20.0));
      }
    frame->pts = n;
    // Takes any pending keyframe request and clears it in the same step. NONE leaves the frame
    // type to the encoder.
    frame->pict_type = keyframe.exchange(false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx, frame) >= 0) {
      // Drains every packet the encoder has ready before the next frame is sent.
      while (avcodec_receive_packet(ctx, pkt) >= 0) {
        if (source.encoded_bytes) *source.encoded_bytes += static_cast<std::uint64_t>(pkt->size);
        auto packets = packetizer.packetize(ByteView(pkt->data, static_cast<std::size_t>(pkt->size)),
                                            90000 / kFps, std::chrono::steady_clock::now());
        if (packets)
          for (auto& p : *packets)
            if (!track.write(std::move(p))) running = false;
        av_packet_unref(pkt);
      }
    }
    // Sleeps to an absolute deadline, so time spent encoding does not add up as drift.
    next += std::chrono::milliseconds(1000 / kFps);
    std::this_thread::sleep_until(next);
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}

void stream_audio(Track& track, RtpPacketizer& packetizer, std::atomic<bool>& running) {
  int err = 0;
  // 48 kHz stereo. Each 960-sample block is 20 ms.
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc) return;
  // Interleaved left and right samples, 960 per channel.
  std::vector<float> pcm(960 * 2);
  std::vector<unsigned char> out(1500);
  auto next = std::chrono::steady_clock::now();
  for (std::int64_t block = 0; running; ++block) {
    for (int i = 0; i < 960; ++i) {
      // A 440 Hz tone at amplitude 0.3. Its phase comes from the absolute sample index, so the
      // tone has no seams between blocks.
      const float v = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (block * 960 + i) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    // Returns the byte count, or a negative error, for which the block is skipped. The 1500-byte
    // buffer bounds the packet.
    const int n = opus_encode_float(enc, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    if (n > 0) {
      // The RTP timestamp advances 960 ticks per block at the 48 kHz clock.
      auto packets = packetizer.packetize(ByteView(out.data(), static_cast<std::size_t>(n)), 960,
                                          std::chrono::steady_clock::now());
      if (packets)
        for (auto& p : *packets)
          if (!track.write(std::move(p))) running = false;
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  opus_encoder_destroy(enc);
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_ERROR);  // the encoder's notes on every rate change are noise here
  boost::asio::io_context io;
  // The work guard keeps io.run from returning while no work is queued. Releasing it at shutdown
  // lets the pool threads finish.
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  // Two threads run the io_context, so handler callbacks can run alongside the stdin loop.
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  NetworkThread network;

  std::shared_ptr<PeerConnection> pc;
  std::atomic<bool> keyframe{false};
  auto sink = std::make_shared<TargetSink>();
  auto handler = std::make_shared<Handler>(sink, keyframe);
  std::shared_ptr<Track> video, audio;
  std::unique_ptr<RtpPacketizer> video_packetizer, audio_packetizer;
  // Shared by the encoder threads and the media starter; clearing it stops all of them.
  std::atomic<bool> running{true};
  std::thread video_thread, audio_thread, media_starter;
  std::string codec = "h264";
  VideoSource source;

  std::string line;
  // The loop ends on "close" or when stdin reaches its end. Both paths lead to the same shutdown
  // below.
  while (std::getline(std::cin, line)) {
    auto msg = parse_json(line);
    // Lines that do not parse as JSON are skipped without a reply.
    if (!msg) continue;
    const std::string type = msg->value("type", "");
    if (type == "offer") {
      codec = msg->value("codec", "h264");
      Configuration config;
      config.relay_only = msg->value("relayOnly", false);
      if (msg->contains("iceServers"))
        for (const auto& s : (*msg)["iceServers"]) {
          IceServer server;
          // "urls" may be one string or an array of strings.
          if (s["urls"].is_string())
            server.urls.push_back(s["urls"]);
          else
            for (const auto& u : s["urls"]) server.urls.push_back(u);
          server.username = s.value("username", "");
          server.credential = s.value("credential", "");
          config.ice_servers.push_back(std::move(server));
        }
      InterceptorRegistry registry;
      if (msg->contains("sessionBps") && (*msg)["sessionBps"].is_number()) {
        // What the program does for a viewer: the controller at the wire end, starting at 1.25
        // times the session's rate, then a pacer with the settings derived from that start.
        const double session = (*msg)["sessionBps"];
        // The start rate is 1.25 times the session rate, clamped. A session of 2,000,000 starts at
        // 2,500,000, while a session of 100,000 gives 125,000, which is raised to 300,000.
        const double start = std::clamp(session * 1.25, 300000.0, 150000000.0);
        (void)registry.add(
            [sink, start](const InterceptorContext& c) -> Result<std::unique_ptr<Interceptor>> {
              auto control = std::make_unique<CongestionControl>(CongestionSettings{start, 300000, 150000000},
                                                                 c.transport_log);
              // Stores a raw pointer to the controller so that target lines can read its signal.
              // The registry's result owns the object.
              sink->control = control.get();
              return std::unique_ptr<Interceptor>(std::move(control));
            });
        // The burst is 0.4 % of the start rate, at least 48,000. A start of 2,500,000 gives
        // 10,000, raised to 48,000, while a start of 20,000,000 gives 80,000.
        const double burst = std::max(0.004 * start, 48000.0);
        // The third value is start/10, held at 12,000 or more and at most the burst. For a start
        // of 2,500,000 it is min(250,000, 48,000) = 48,000; for a start of 300,000 it is
        // min(30,000, 48,000) = 30,000.
        const PacerSettings pacing{burst, start,
                                   std::min(std::max(start / 10, 12000.0), std::max(burst, 12000.0)), 512};
        (void)registry.add([pacing, sink](const InterceptorContext&) -> Result<std::unique_ptr<Interceptor>> {
          auto pacer = std::make_unique<Pacer>(pacing);
          sink->pacer = pacer.get();
          return std::unique_ptr<Interceptor>(std::move(pacer));
        });
        // The video follows encoder_rate, not the raw target, and never goes above the session
        // rate.
        source = {640, 360, session, true, &sink->encoder_rate, &sink->encoded_bytes};
      }
      (void)registry.add_default_set();  // the viewer's keyframe requests reach the handler
      auto created = PeerConnection::create(network, io.get_executor(), config, handler, std::move(registry));
      if (!created) {
        emit({{"type", "error"}, {"message", created.message()}});
        // A failed offer is reported and the loop keeps reading, so a later offer can try again.
        continue;
      }
      pc = *created;
      CodecCapability vcap =
          codec == "av1"
              ? CodecCapability{"video/AV1", 90000, 0, "profile=0", {"nack", "nack pli", "ccm fir"}}
              : CodecCapability{"video/H264",
                                90000,
                                0,
                                "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                {"nack", "nack pli", "ccm fir"}};
      // The numbers 1001 and 1002 given to the tracks are also passed to the packetizers below, so
      // the two must change together.
      video = pc->add_track({MediaKind::video, "tool", "tool-video", 1001, vcap}).value();
      audio = pc->add_track({MediaKind::audio,
                             "tool",
                             "tool-audio",
                             1002,
                             {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}}})
                  .value();
      Status st = pc->set_remote_description({DescriptionType::offer, (*msg)["sdp"]});
      // Creating the answer is skipped if the remote description failed, and that error is carried
      // in the Result instead.
      auto answer = st ? pc->create_answer() : Result<SessionDescription>(st.error());
      if (answer) st = pc->set_local_description(*answer);
      if (!answer || !st) {
        // Reports the error from whichever step failed: setting the local description if an answer
        // exists, otherwise the remote description or the answer.
        emit({{"type", "error"}, {"message", answer ? st.message() : answer.message()}});
        continue;
      }
      emit({{"type", "answer"}, {"sdp", pc->local_description()->sdp}});
      // The video payload type is dereferenced, so it must have been negotiated. Audio falls back
      // to 111.
      video_packetizer = std::make_unique<RtpPacketizer>(
          RtpPacketizerConfig{1200, *video->payload_type(), 1001, 90000}, make_payloader(vcap.mime_type));
      audio_packetizer = std::make_unique<RtpPacketizer>(
          RtpPacketizerConfig{1200, audio->payload_type().value_or(111), 1002, 48000},
          make_payloader("audio/opus"));
      // Media starts once connected; writes before would be dropped anyway.
      media_starter = std::thread([&, fut = handler->connected.get_future()]() mutable {
        // Polls the connected future every 100 ms so that a close before connecting, which clears
        // running, ends this thread and the join at shutdown returns.
        while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
          if (!running) return;
        video_thread =
            std::thread([&] { stream_video(codec, source, *video, *video_packetizer, running, keyframe); });
        audio_thread = std::thread([&] { stream_audio(*audio, *audio_packetizer, running); });
      });
    } else if (type == "candidate" && pc) {
      // Only the candidate line and a string sdpMid are read from the message.
      const auto& c = (*msg)["candidate"];
      IceCandidate ic;
      ic.candidate = c.value("candidate", "");
      if (c.contains("sdpMid") && c["sdpMid"].is_string()) ic.sdp_mid = c["sdpMid"];
      Status st = pc->add_ice_candidate(ic);
      if (!st) emit({{"type", "candidate-error"}, {"message", st.message()}});
    } else if (type == "reports" && pc) {
      // What the browser's receiver reports told us about our streams.
      Json streams = Json::object();
      // Streams are keyed by SSRC written as a decimal string.
      for (const auto& [ssrc, r] : pc->remote_reports())
        streams[std::to_string(ssrc)] = {
            {"fractionLost", r.fraction_lost},
            {"packetsLost", r.packets_lost},
            {"jitter", r.jitter_seconds},
            {"roundTripTime", r.round_trip_seconds ? Json(*r.round_trip_seconds) : Json(nullptr)},
            {"reports", r.reports_received}};
      emit({{"type", "reports"}, {"streams", streams}});
    } else if (type == "stats" && pc) {
      // The connection's W3C statistics, id -> dictionary.
      std::promise<StatsReport> report;
      // The stats callback fulfills the promise, and this thread blocks in get() until it runs.
      pc->stats(std::chrono::steady_clock::now(),
                [&report](StatsReport r) { report.set_value(std::move(r)); });
      Json out = Json::object();
      // Each entry's value is converted by parsing its dumped text.
      for (auto& e : report.get_future().get()) out[e.id] = Json::parse(e.value.dump());
      emit({{"type", "stats"}, {"report", out}});
    } else if (type == "close") {
      break;
    }
  }
  if (pc) {
    std::promise<void> closed;
    // Waits until the close callback runs, so media writes after this point meet a closed
    // connection.
    pc->close([&] { closed.set_value(); });
    closed.get_future().wait();
  }
  // Stops the encoder loops and the media starter's wait.
  running = false;
  // The media starter is joined first because it may still be assigning video_thread and
  // audio_thread. Only after that can their joinable state be read safely.
  if (media_starter.joinable()) media_starter.join();
  if (video_thread.joinable()) video_thread.join();
  if (audio_thread.joinable()) audio_thread.join();
  emit({{"type", "closed"}});
  // The peer connection is released before the io pool stops, while the pool can still run any
  // work the release posts.
  pc.reset();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
