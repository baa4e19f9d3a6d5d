// The send path's cost per packet and per viewer, in one process and without a browser: one
// fixed stream of H.264-shaped frames of 720p30 sizes goes out to 1, 4 and 12 viewers over
// loopback, through what the program runs for a viewer: the video broadcast, the peers' video
// senders (send_video_to_peer) on the runtime, a PeerConnection with the program's interceptors
// for a viewer (congestion controller, audio bypass, video deadline and pacer, the default set,
// feedback, keyframe throttle), SRTP and libnice.
//
// Each viewer is a small receiver made of the stack's own ICE, DTLS and SRTP pieces on a network
// thread of its own: it offers H.264 with the transport-wide sequence and mid extensions as
// Chromium does, decrypts every packet, and answers like a browser with transport-wide feedback
// every 50 ms and a receiver report every second. The sender's CPU is the process's CPU time less
// the receivers' threads, over the measured frames (after a second of warm-up); the figures are
// the median of the repetitions.
//
//   send_path_bench [--viewers 1,4,12] [--frames 150] [--repeat 3] [--reference-ms 22.9]
//
// --reference-ms is the whole sender's CPU per frame with one viewer in the full benchmark
// (capture and encoding included), against which an added viewer's cost is put as a share.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "capture/broadcast.h"
#include "media/peer_codecs.h"
#include "media/peer_interceptors.h"
#include "media/peer_senders.h"
#include "media/viewer.h"
#include "rtc/description.h"
#include "rtc/nice_agent.h"
#include "rtc/peer_connection.h"
#include "rtc/remote_peer.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/rtp_packetizer.h"
#include "rtc/transport_feedback.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"

namespace {

// The sender's heap allocations: every operator new outside the viewers' threads (the library's
// operator delete frees with free()).
std::atomic<std::uint64_t> allocations{0};
thread_local bool uncounted = false;

}  // namespace

void* operator new(std::size_t size) {
  if (!uncounted) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace {

using namespace kilu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr std::uint32_t kBitrate = 4'000'000;  // the full benchmark's 720p30
constexpr int kWarmupFrames = kFps;
constexpr std::uint8_t kTransportWideId = 1;  // the first extension the viewers offer
constexpr auto kFeedbackInterval = 50ms;
constexpr auto kReportInterval = 1000ms;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

clockid_t thread_clock(pthread_t thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) return CLOCK_THREAD_CPUTIME_ID;
  return clock;
}

// A thread left out of the sender's figures: its CPU clock and kernel id.
struct Excluded {
  clockid_t clock{};
  pid_t tid = 0;
};

// The calling thread, for Excluded.
Excluded this_thread() {
  return {thread_clock(pthread_self()), static_cast<pid_t>(syscall(SYS_gettid))};
}

// Context switches (voluntary and not) of one thread, from /proc.
long thread_switches(pid_t tid) {
  std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
  if (!f) return 0;
  long total = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    long n = 0;
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
        std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
      total += n;
  }
  std::fclose(f);
  return total;
}

// The sender's CPU seconds and context switches: the process's less the excluded threads'.
struct Usage {
  double cpu = 0;
  long switches = 0;
  std::uint64_t allocations = 0;
};
Usage sender_usage(const std::vector<Excluded>& excluded) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  Usage u{cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), ru.ru_nvcsw + ru.ru_nivcsw, allocations.load()};
  for (const auto& e : excluded) {
    u.cpu -= cpu_seconds(e.clock);
    u.switches -= thread_switches(e.tid);
  }
  return u;
}

// ---- the viewer ----

class Viewer {
 public:
  explicit Viewer(rtc::NetworkThread& network)
      : peer_(network, {{"127.0.0.1"}, [this](const rtc::RtpPacket& p) { receive(p); }}) {}
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // A receive-only H.264 section as Chromium offers it, with its candidates.
  std::string offer() {
    return peer_.offer(false,
                       {"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                        "urn:ietf:params:rtp-hdrext:sdes:mid"},
                       "a=extmap-allow-mixed\r\na=rtcp-rsize\r\na=rtcp-fb:102 goog-remb\r\n"
                       "a=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 ccm fir\r\n");
  }
  void accept_answer(const std::string& sdp) { peer_.accept_answer(sdp); }
  void add_candidate(const std::string& line) { peer_.add_candidate(line); }

  // Network thread: what a browser sends back, when it is due.
  void answer_back(Clock::time_point now) {
    if (media_ssrc_ == 0) return;
    std::vector<rtc::RtcpPacket> packets;
    if (!arrivals_.empty() && now - last_feedback_ >= kFeedbackInterval) {
      last_feedback_ = now;
      rtc::TransportFeedback f;
      f.sender_ssrc = kOwnSsrc;
      f.media_ssrc = media_ssrc_;
      f.base_sequence = arrivals_.front().sequence;
      f.status_count = static_cast<std::uint16_t>(arrivals_.back().sequence - arrivals_.front().sequence + 1);
      f.reference_time = static_cast<std::int32_t>((arrivals_.front().arrival_us / 64000) & 0x7FFFFF);
      f.feedback_count = feedback_count_++;
      const std::int64_t base = static_cast<std::int64_t>(f.reference_time) * 64000;
      for (auto a : arrivals_) {
        a.arrival_us = std::max(a.arrival_us, base);
        f.received.push_back(a);
      }
      arrivals_.clear();
      packets.emplace_back(rtc::build_transport_feedback(f));
    }
    if (now - last_report_ >= kReportInterval) {
      last_report_ = now;
      rtc::ReceiverReport rr;
      rr.ssrc = kOwnSsrc;
      rtc::ReportBlock block;
      block.ssrc = media_ssrc_;
      block.highest_sequence = highest_;
      rr.reports.push_back(block);
      packets.insert(packets.begin(), rtc::RtcpPacket(rr));
    }
    if (!packets.empty()) peer_.send_rtcp_here(packets);
  }

  std::uint64_t received() const { return peer_.rtp_received(); }

 private:
  static constexpr std::uint32_t kOwnSsrc = 1;

  // Network thread.
  void receive(const rtc::RtpPacket& packet) {
    media_ssrc_ = packet.ssrc;
    highest_ = packet.sequence_number;
    if (const auto* e = packet.extension(kTransportWideId);
        e && e->data.size() == 2 && arrivals_.size() < 2048) {
      const auto sequence = static_cast<std::uint16_t>(e->data[0] << 8 | e->data[1]);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
      if (arrivals_.empty() || static_cast<std::uint16_t>(sequence - arrivals_.back().sequence) < 0x8000)
        arrivals_.push_back({sequence, us});
    }
  }

  // Network thread only.
  const Clock::time_point start_ = Clock::now();
  std::vector<rtc::TransportFeedback::Arrival> arrivals_;
  std::uint32_t media_ssrc_ = 0;
  std::uint32_t highest_ = 0;
  std::uint8_t feedback_count_ = 0;
  Clock::time_point last_feedback_{}, last_report_{};
  // Last, so that it stops (and with it the calls to receive) before the fields above go.
  rtc::testing::RemotePeer peer_;
};

// ---- the sender's side of one viewer ----

class Events : public rtc::PeerEventHandler {
 public:
  explicit Events(capture::KeyframeHandle keyframe) : keyframe_(std::move(keyframe)) {}
  // What leaves the chain asks the encoder for a keyframe, as the session's handler does.
  void on_keyframe_request(const rtc::KeyframeRequest&) override { keyframe_.request(); }
  rtc::Job on_ice_candidate(rtc::IceCandidate c) override {
    std::lock_guard lock(mutex_);
    candidates_.push_back(c.candidate);
    co_return;
  }
  rtc::Job on_ice_gathering_state_change(rtc::IceGatheringState s) override {
    if (s == rtc::IceGatheringState::complete) note([this] { gathered_ = true; });
    co_return;
  }
  rtc::Job on_connection_state_change(rtc::PeerConnectionState s) override {
    note([this, s] { state_ = s; });
    co_return;
  }
  bool wait_gathered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return gathered_; });
  }
  bool wait_connected() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return state_ == rtc::PeerConnectionState::connected; });
  }
  std::vector<std::string> candidates() {
    std::lock_guard lock(mutex_);
    return candidates_;
  }

 private:
  template <class F>
  void note(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }
  const capture::KeyframeHandle keyframe_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> candidates_;
  bool gathered_ = false;
  rtc::PeerConnectionState state_ = rtc::PeerConnectionState::new_;
};

struct Peer {
  std::unique_ptr<Viewer> viewer;
  std::shared_ptr<Events> events;
  std::shared_ptr<rtc::PeerConnection> connection;
};

Result<Peer> connect_viewer(rtc::NetworkThread& send_network, rtc::NetworkThread& receive_network,
                            runtime::Runtime& runtime, const std::shared_ptr<std::atomic<bool>>& end_flag,
                            const std::shared_ptr<runtime::Broadcast<capture::MediaPacket>>& broadcast,
                            const capture::KeyframeHandle& keyframe, std::uint32_t ssrc) {
  Peer peer;
  peer.viewer = std::make_unique<Viewer>(receive_network);
  peer.events = std::make_shared<Events>(keyframe);
  const double start_target = kBitrate * 1.25;
  auto record = std::make_shared<media::Viewer>("viewer", "bench", std::weak_ptr<media::MediaSession>(),
                                                nullptr, capture::CodecKind::h264, false, start_target);
  rtc::InterceptorRegistry registry;
  KILU_TRY(media::register_peer_interceptors(registry, record));
  rtc::Configuration configuration;
  configuration.bind_addresses = {"127.0.0.1:0"};
  auto created = rtc::PeerConnection::create(send_network, runtime.executor(), configuration, peer.events,
                                             std::move(registry));
  if (!created) return created.error();
  peer.connection = *created;
  record->flags.wake_on_keyframe_wish(peer.connection->wake());
  const auto codec = media::video_codec_parameters(capture::CodecKind::h264);
  auto track = peer.connection->add_track({rtc::MediaKind::video, "bench", "bench-video", ssrc, codec});
  if (!track) return track.error();
  KILU_TRY(peer.connection->set_remote_description({rtc::DescriptionType::offer, peer.viewer->offer()}));
  auto answer = peer.connection->create_answer();
  if (!answer) return answer.error();
  KILU_TRY(peer.connection->set_local_description(*answer));
  peer.viewer->accept_answer(answer->sdp);
  if (!peer.events->wait_gathered()) return Error("no candidates");
  for (const auto& c : peer.events->candidates()) peer.viewer->add_candidate(c);
  if (!peer.events->wait_connected()) return Error("not connected");

  rtc::RtpPacketizerConfig config;
  config.mtu = media::kPacketSize;
  config.payload_type = (*track)->payload_type().value_or(102);
  config.ssrc = ssrc;
  config.clock_rate = 90000;
  auto packetizer = std::make_shared<rtc::RtpPacketizer>(config, rtc::make_payloader(codec.mime_type));
  runtime.spawn(media::send_video_to_peer({.viewer = record,
                                           .connection = peer.connection,
                                           .track = *track,
                                           .packetizer = packetizer,
                                           .subscription = broadcast->subscribe(),
                                           .end_flag = end_flag}));
  return peer;
}

// ---- the frames ----

// An Annex B access unit of `size` bytes: SPS, PPS and an IDR slice, or one non-IDR slice; the
// slice bytes never contain a start code.
std::shared_ptr<const std::vector<std::uint8_t>> access_unit(std::size_t size, bool keyframe,
                                                             std::uint32_t& seed) {
  std::vector<std::uint8_t> out;
  out.reserve(size + 64);
  if (keyframe) {
    const std::uint8_t headers[] = {0,    0,    0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40,
                                    0x16, 0xe8, 0, 0, 0,    1,    0x68, 0xce, 0x3c, 0x80};
    out.insert(out.end(), std::begin(headers), std::end(headers));
  }
  out.insert(out.end(), {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)});
  while (out.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(static_cast<std::uint8_t>(1 + (seed >> 24) % 255));
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
}

// The same frames every run: a 60 kB keyframe, then frames of 8 to 26 kB (4 Mbit/s on average).
std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> make_frames(int count) {
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> frames;
  std::uint32_t seed = 12345;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t size = i == 0 ? 60000 : 8000 + (seed >> 8) % 18000;
    frames.push_back(access_unit(size, i == 0, seed));
  }
  return frames;
}

// ---- one run ----

struct RunResult {
  double cpu_us_per_frame = 0;
  double switches_per_frame = 0;     // the sender's context switches
  double allocations_per_frame = 0;  // the sender's operator new calls
  double packets_per_frame = 0;      // all viewers together
  double delivered = 0;              // packets received per packet of one viewer
};

Result<RunResult> run(int viewers, int frames_measured, rtc::NetworkThread& send_network,
                      rtc::NetworkThread& receive_network, Excluded receive_thread) {
  runtime::Runtime runtime;
  auto broadcast = runtime::Broadcast<capture::MediaPacket>::create(media::kVideoBroadcastSlots);
  // The encoder's side stands still: a broadcast that never starts takes the keyframe requests.
  capture::Broadcast encoder_side;
  const capture::KeyframeHandle keyframe = encoder_side.keyframe();
  auto end_flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<Peer> peers;
  for (int i = 0; i < viewers; ++i) {
    auto peer = connect_viewer(send_network, receive_network, runtime, end_flag, broadcast, keyframe,
                               0x1000u + static_cast<std::uint32_t>(i));
    if (!peer) return peer.error();
    peers.push_back(std::move(*peer));
  }
  const auto frames = make_frames(kWarmupFrames + frames_measured);

  // A browser's answers come from its own threads: here from one thread for all viewers.
  std::atomic<bool> stop_answers{false};
  std::promise<Excluded> answers_thread;
  std::thread answers([&] {
    uncounted = true;
    answers_thread.set_value(this_thread());
    while (!stop_answers.load()) {
      std::this_thread::sleep_for(10ms);
      receive_network.run_and_wait([&] {
        const auto now = Clock::now();
        for (auto& p : peers) p.viewer->answer_back(now);
      });
    }
  });
  pthread_setname_np(answers.native_handle(), "viewers-answer");
  const std::vector<Excluded> excluded{receive_thread, answers_thread.get_future().get()};

  std::vector<std::uint64_t> received0(peers.size());
  Usage usage0;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / kFps));
  const auto start = Clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::this_thread::sleep_until(start + period * static_cast<int>(i));
    if (static_cast<int>(i) == kWarmupFrames) {
      for (std::size_t v = 0; v < peers.size(); ++v) received0[v] = peers[v].viewer->received();
      usage0 = sender_usage(excluded);
    }
    capture::MediaPacket packet;
    packet.captured_at = capture::Clock::now();
    packet.data = frames[i];
    packet.is_keyframe = i == 0;
    packet.kind = capture::CodecKind::h264;
    broadcast->send(std::move(packet));
  }
  std::this_thread::sleep_until(start + period * static_cast<int>(frames.size()));
  const Usage usage1 = sender_usage(excluded);
  std::vector<std::uint64_t> received1(peers.size());
  std::this_thread::sleep_for(200ms);  // what is still paced arrives
  for (std::size_t v = 0; v < peers.size(); ++v) received1[v] = peers[v].viewer->received();

  stop_answers = true;
  answers.join();
  end_flag->store(true);
  broadcast->close();
  const auto deadline = Clock::now() + 5s;
  while (runtime.task_count() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  runtime.shutdown();
  peers.clear();

  // What one viewer should get: every packet of the measured frames.
  std::size_t per_viewer = 0;
  for (std::size_t i = kWarmupFrames; i < frames.size(); ++i)
    per_viewer += (frames[i]->size() + media::kPacketSize - rtc::kRtpHeaderSize - rtc::kExtensionRoom - 3) /
                  (media::kPacketSize - rtc::kRtpHeaderSize - rtc::kExtensionRoom - 2);
  std::uint64_t total = 0;
  for (std::size_t v = 0; v < received0.size(); ++v) total += received1[v] - received0[v];
  RunResult r;
  r.cpu_us_per_frame = (usage1.cpu - usage0.cpu) * 1e6 / frames_measured;
  r.switches_per_frame = static_cast<double>(usage1.switches - usage0.switches) / frames_measured;
  r.allocations_per_frame = static_cast<double>(usage1.allocations - usage0.allocations) / frames_measured;
  r.packets_per_frame = static_cast<double>(total) / frames_measured;
  r.delivered = static_cast<double>(total) / static_cast<double>(viewers) / static_cast<double>(per_viewer);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

std::vector<int> parse_list(const char* text) {
  std::vector<int> out;
  std::string s(text);
  std::size_t at = 0;
  while (at <= s.size()) {
    const auto comma = s.find(',', at);
    const auto word = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!word.empty()) out.push_back(std::max(1, std::atoi(word.c_str())));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{1, 4, 12};
  int frames = 150;
  int repeat = 3;
  double reference_ms = 22.9;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--viewers") {
      counts = parse_list(argv[i + 1]);
    } else if (flag == "--frames") {
      frames = std::max(30, std::atoi(argv[i + 1]));
    } else if (flag == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--reference-ms") {
      reference_ms = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (counts.empty()) counts = {1};

  rtc::NetworkThread send_network;
  rtc::NetworkThread receive_network;
  Excluded receive_thread;
  receive_network.run_and_wait([&] {
    pthread_setname_np(pthread_self(), "viewers-net");
    uncounted = true;
    receive_thread = this_thread();
  });

  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf(
      "send path: %d frames of 720p30 sizes (4 Mbit/s) measured after %d of warm-up, %d repetitions, "
      "%u cores, load %.2f %.2f %.2f\n",
      frames, kWarmupFrames, repeat, std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  std::map<int, std::vector<RunResult>> results;
  for (int r = 0; r < repeat; ++r) {
    std::vector<int> order = counts;
    if (r % 2) std::reverse(order.begin(), order.end());
    for (int n : order) {
      auto result = run(n, frames, send_network, receive_network, receive_thread);
      if (!result) {
        std::fprintf(stderr, "%d viewers: %s\n", n, result.message().c_str());
        return 1;
      }
      std::printf(
          "  run %d, %2d viewers: %8.1f us/frame, %6.1f packets/frame, %6.1f switches/frame, %7.1f "
          "allocations/frame, delivered %.3f\n",
          r + 1, n, result->cpu_us_per_frame, result->packets_per_frame, result->switches_per_frame,
          result->allocations_per_frame, result->delivered);
      std::fflush(stdout);
      results[n].push_back(*result);
    }
  }

  // The median of the runs, then the lowest (the run least disturbed by the rest of the machine).
  for (const bool lowest : {false, true}) {
    std::printf("%s of the runs:\n", lowest ? "lowest" : "median");
    std::printf(
        "viewers  CPU-us/frame  pkts/frame  us/pkt  switches/pkt  allocs/pkt  delivered  +viewer-us/frame  "
        "+viewer-us/pkt  "
        "+viewer/ref\n");
    double one_cpu = 0, one_packets = 0;
    const int first = results.begin()->first;
    for (const auto& [n, runs] : results) {
      std::vector<double> cpu, packets, delivered, switches, allocs;
      for (const auto& r : runs) {
        allocs.push_back(r.allocations_per_frame);
        cpu.push_back(r.cpu_us_per_frame);
        switches.push_back(r.switches_per_frame);
        packets.push_back(r.packets_per_frame);
        delivered.push_back(r.delivered);
      }
      const double c = lowest ? *std::min_element(cpu.begin(), cpu.end()) : median(cpu);
      const double p = median(packets);
      if (n == first) {
        one_cpu = c;
        one_packets = p;
      }
      const double w = lowest ? *std::min_element(switches.begin(), switches.end()) : median(switches);
      std::printf("%7d  %12.1f  %10.1f  %6.1f  %12.2f  %10.1f  %9.3f", n, c, p, p > 0 ? c / p : 0,
                  p > 0 ? w / p : 0, p > 0 ? median(allocs) / p : 0, median(delivered));
      if (n > first && p > one_packets) {
        const double added = (c - one_cpu) / (n - first);
        std::printf("  %16.1f  %14.1f  %10.2f%%", added, (c - one_cpu) / (p - one_packets),
                    added / (reference_ms * 1000) * 100);
      }
      std::printf("\n");
    }
  }
  return 0;
}
