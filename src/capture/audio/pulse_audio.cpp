/*
 * Captures the audio of one process tree from a PulseAudio-compatible server. PulseConnection owns
 * a main loop and context, counts sink-input change events into a generation, and keeps one
 * sink-input listing per generation. On each next_packet, a PulseSession re-lists when the
 * generation has moved and opens a MonitorStream for each new stream whose process descends from
 * its root. It then peeks one fragment, stamps it on the 48 kHz monotonic clock and holds it until
 * release_packet drops it. PulseBackend hands out sessions that borrow its connection, and wait()
 * turns the loop so events arrive.
 */
#include "capture/audio/pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio/audio_mix.h"
#include "capture/audio/proc_processes.h"

namespace kilu::capture::audio {

namespace {

// Bounds each blocking request (connect, listing, sink lookup); run_until gives up once it passes.
constexpr auto kOperationTimeout = std::chrono::seconds(5);
// A stream's packets follow one another on the time line while their estimated place stays within
// this distance (50 ms); beyond it the stream is placed afresh.
constexpr std::int64_t kReanchorFrames = 2400;

struct SinkInput {
  std::uint32_t index = 0;
  // Zero when the stream's process-id property is missing or not a plain 32-bit decimal number.
  std::uint32_t pid = 0;
  std::uint32_t sink = 0;
  bool corked = false;
};

class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>> connect() {
    auto connection = std::unique_ptr<PulseConnection>(new PulseConnection());
    if (connection->loop_ == nullptr) return Error("pa_mainloop_new failed");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "KILU Vazaz");
    connection->context_ =
        pa_context_new_with_proplist(pa_mainloop_get_api(connection->loop_), "KILU Vazaz", props);
    pa_proplist_free(props);
    if (connection->context_ == nullptr) return Error("pa_context_new failed");
    // The callback keeps a raw pointer to the heap object, whose address stays the same when the
    // unique_ptr is moved out.
    pa_context_set_subscribe_callback(connection->context_, &PulseConnection::on_event, connection.get());
    // PA_CONTEXT_NOAUTOSPAWN keeps the connect from starting a server when none runs.
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return connection->error();
    }
    // Ends on READY, on a failed state or at the time-out; the check below covers all three.
    connection->run_until([&] {
      auto state = pa_context_get_state(connection->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(connection->context_) != PA_CONTEXT_READY) return connection->error();
    pa_operation* op =
        pa_context_subscribe(connection->context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    // The subscribe request is not awaited; it goes out when the loop next runs.
    if (op != nullptr) pa_operation_unref(op);
    return connection;
  }

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() {
    if (context_ != nullptr) {
      // Cleared before disconnecting so no late event reaches an object being destroyed.
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  pa_context* context() const { return context_; }
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // Whatever the server said (its texts are English: "Connection refused" when none runs), the
  // user reads one sentence.
  Error error() const { return Error(sentences::kAudioUnavailable); }
  // Grows whenever a playback stream appears, changes or goes.
  std::uint64_t generation() const { return generation_; }

  // Runs the loop until done() holds, the connection fails or the time-out passes.
  template <class Done>
  void run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A failed connection ends the wait at once instead of using up the whole time-out.
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;
      iterate(50);
    }
  }

  // One turn of the loop: waits for at most `ms` for something to happen, then dispatches it.
  void iterate(int ms) {
    if (pa_mainloop_prepare(loop_, ms * 1000) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0) {
      // When the loop reports an error, this sleep keeps callers that loop on iterate from
      // spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }

  // The playback streams as listed since the last change the server announced; every session of
  // the thread shares one listing per change.
  Result<std::vector<SinkInput>> current_sink_inputs() {
    // generation_ starts at 1 and listed_generation_ at 0, so the first call always lists; a
    // connection that is not ready also lists, which yields the error.
    if (listed_generation_ != generation_ || !ready()) {
      // on_event runs inside the listing's loop turns, so an event during the listing raises
      // generation_ past the stored value.
      const auto generation = generation_;  // a change announced while listing lists again
      auto inputs = sink_inputs();
      if (!inputs) return inputs.error();
      listed_ = std::move(*inputs);
      listed_generation_ = generation;
    }
    return listed_;
  }

  // The playback streams as the server lists them now.
  Result<std::vector<SinkInput>> sink_inputs() {
    if (!ready()) return error();
    struct Listing {
      std::vector<SinkInput> inputs;
      bool done = false;
    } listing;
    auto on_info = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
      auto* l = static_cast<Listing*>(data);
      if (eol != 0 || info == nullptr) {
        l->done = true;
        return;
      }
      SinkInput input{info->index, 0, info->sink, info->corked != 0};
      if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
        char* end = nullptr;
        // Only a property that is all decimal digits and fits 32 bits gives a pid: "12ab", "" or
        // 4294967296 leave 0.
        const unsigned long value = std::strtoul(pid, &end, 10);
        if (end != pid && *end == '\0' && value <= 0xFFFFFFFFul)
          input.pid = static_cast<std::uint32_t>(value);
      }
      l->inputs.push_back(input);
    };
    pa_operation* op = pa_context_get_sink_input_info_list(context_, on_info, &listing);
    if (op == nullptr) return error();
    run_until([&] { return listing.done; });
    // Cancelling before returning means a late reply never writes into the stack-local listing;
    // after a time-out done is still false and the call fails.
    pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!listing.done) return error();
    return std::move(listing.inputs);
  }

  // The name of a sink's monitor source.
  Result<std::string> monitor_of(std::uint32_t sink) {
    struct Lookup {
      std::optional<std::string> name;
      bool done = false;
    } lookup;
    auto on_info = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
      auto* l = static_cast<Lookup*>(data);
      if (eol != 0 || info == nullptr) {
        l->done = true;
        return;
      }
      if (info->monitor_source_name != nullptr) l->name = info->monitor_source_name;
    };
    pa_operation* op = pa_context_get_sink_info_by_index(context_, sink, on_info, &lookup);
    if (op == nullptr) return error();
    run_until([&] { return lookup.done; });
    pa_operation_cancel(op);
    pa_operation_unref(op);
    // No name means the lookup timed out, the sink was not found, or it reported no monitor.
    if (!lookup.name) return error();
    return std::move(*lookup.name);
  }

 private:
  PulseConnection() : loop_(pa_mainloop_new()) {}

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    ++static_cast<PulseConnection*>(data)->generation_;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::uint64_t generation_ = 1;
  std::uint64_t listed_generation_ = 0;
  std::vector<SinkInput> listed_;
};

// One record stream that hears one playback stream.
class MonitorStream {
 public:
  // Returns nullptr on any failure; follow_streams then retries that stream only at the next
  // announced change.
  static std::unique_ptr<MonitorStream> open(PulseConnection& connection, const SinkInput& input) {
    auto monitor = connection.monitor_of(input.sink);
    if (!monitor) return nullptr;
    // Float32 stereo is 8 bytes a frame, the figure the buffer sizes and next_packet's divisions
    // use.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kAudioRate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(connection.context(), "KILU Vazaz", &spec, &map);
    if (stream == nullptr) return nullptr;
    // Owned from here on, so an early return below unrefs the stream through the destructor.
    auto owned = std::unique_ptr<MonitorStream>(new MonitorStream(stream));
    if (pa_stream_set_monitor_stream(stream, input.index) < 0) return nullptr;
    pa_buffer_attr attr{};
    attr.maxlength = kAudioRate * 8;  // one second
    attr.fragsize = 480 * 8;          // 10 ms
    // -1 leaves these playback-only fields to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // With PA_STREAM_DONT_MOVE the stream is killed rather than moved when its source goes away;
    // failed() then reports it and next_packet drops it.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitor->c_str(), &attr, flags) < 0) return nullptr;
    return owned;
  }

  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;
  ~MonitorStream() {
    if (pa_stream_get_state(stream_) == PA_STREAM_READY ||
        pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
      pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
  }

  bool failed() const { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }
  bool ready() const { return pa_stream_get_state(stream_) == PA_STREAM_READY; }
  pa_stream* get() const { return stream_; }

  // The audio-clock frame where this stream's next packet begins; empty until its first packet.
  std::optional<std::uint64_t> next_frame;
  std::vector<float> copy;  // the peeked fragment, aligned

 private:
  explicit MonitorStream(pa_stream* stream) : stream_(stream) {}
  pa_stream* stream_;
};

class PulseSession final : public AudioCaptureSession {
 public:
  PulseSession(PulseConnection& connection, std::uint32_t root, ProcessExitWatch watch)
      : connection_(connection), root_(root), watch_(std::move(watch)) {}

  bool has_exited() override { return watch_.exited(); }

  // Streams are visited in sink-input index order and the first with data wins; failed ones are
  // erased on the way.
  Result<std::optional<CapturedPacket>> next_packet() override {
    if (!connection_.ready()) return connection_.error();
    if (seen_generation_ != connection_.generation()) KILU_TRY(follow_streams());
    for (auto it = streams_.begin(); it != streams_.end();) {
      auto& stream = *it->second;
      if (stream.failed()) {
        it = streams_.erase(it);
        continue;
      }
      if (!stream.ready()) {
        ++it;
        continue;
      }
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream.get(), &data, &bytes) < 0) return connection_.error();
      if (bytes == 0) {
        ++it;
        continue;
      }
      const std::size_t readable = pa_stream_readable_size(stream.get());
      // The iterator is not advanced, so the same stream is peeked again after the hole is
      // dropped.
      if (data == nullptr) {  // a hole: nothing was heard for that span
        if (pa_stream_drop(stream.get()) < 0) return connection_.error();
        continue;
      }
      const auto frames = static_cast<std::uint32_t>(bytes / 8);
      stream.copy.resize(std::size_t{frames} * 2);
      std::memcpy(stream.copy.data(), data, std::size_t{frames} * 8);
      const std::uint64_t now = monotonic_audio_frames();
      // The larger of the readable size and the peeked fragment, in frames; readable is -1 on
      // error, and then only the fragment counts.
      const std::uint64_t queued =
          (readable == static_cast<std::size_t>(-1) ? bytes : std::max(readable, bytes)) / 8;
      // Example: now 1,000,000 and 960 frames queued give 999,040, the estimated frame of the
      // oldest queued sample.
      const std::uint64_t estimate = now >= queued ? now - queued : 0;
      // If next_frame were 999,100 the gap is 60, within 2400, and the packet keeps 999,100 (the
      // next one starts at 999,580); a gap of 3000 re-anchors to 999,040.
      if (!stream.next_frame || std::llabs(static_cast<long long>(*stream.next_frame) -
                                           static_cast<long long>(estimate)) > kReanchorFrames) {
        stream.next_frame = estimate;
      }
      CapturedPacket packet;
      packet.samples = stream.copy;
      packet.frames = frames;
      packet.first_frame = *stream.next_frame;
      *stream.next_frame += frames;
      // pa_stream_peek returns the same fragment until it is dropped, so release_packet must
      // follow each returned packet.
      current_ = &stream;
      return std::optional<CapturedPacket>(packet);
    }
    return std::optional<CapturedPacket>();
  }

  Status release_packet() override {
    // With no packet outstanding there is nothing to drop.
    if (current_ == nullptr) return ok_status();
    auto* stream = std::exchange(current_, nullptr);
    if (pa_stream_drop(stream->get()) < 0) return connection_.error();
    return ok_status();
  }

 private:
  // Opens a record stream for every playback stream of the tree that has none, and forgets the
  // streams whose playback ended.
  Status follow_streams() {
    // Read before listing for the same reason as in current_sink_inputs: a change during the
    // listing is seen on the next call.
    const auto generation = connection_.generation();
    auto inputs = connection_.current_sink_inputs();
    if (!inputs) return inputs.error();
    seen_generation_ = generation;
    std::set<std::uint32_t> present;
    for (const auto& input : *inputs) {
      present.insert(input.index);
      // Streams without a pid are skipped, and already-followed ones are not reopened; ancestry is
      // checked against /proc now.
      if (input.pid == 0 || streams_.contains(input.index)) continue;
      if (!process_descends_from(input.pid, root_)) continue;
      if (auto stream = MonitorStream::open(connection_, input))
        streams_.emplace(input.index, std::move(stream));
    }
    // Streams whose sink input no longer appears in the listing are closed.
    std::erase_if(streams_, [&](const auto& entry) { return !present.contains(entry.first); });
    return ok_status();
  }

  PulseConnection& connection_;
  std::uint32_t root_;
  ProcessExitWatch watch_;
  std::uint64_t seen_generation_ = 0;
  std::map<std::uint32_t, std::unique_ptr<MonitorStream>> streams_;
  MonitorStream* current_ = nullptr;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::unique_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  Result<std::set<std::uint32_t>> list_audio_session_pids() override { return active_pids(*connection_); }

  // The exit watch is opened first, so a pid that is already gone fails here.
  Result<std::unique_ptr<AudioCaptureSession>> open_session(std::uint32_t pid) override {
    if (!connection_->ready()) return connection_->error();
    auto watch = ProcessExitWatch::open(pid);
    if (!watch) return watch.error();
    return std::unique_ptr<AudioCaptureSession>(
        std::make_unique<PulseSession>(*connection_, pid, std::move(*watch)));
  }

  std::uint64_t clock_frames() override { return monotonic_audio_frames(); }

  // Turning the loop between packets delivers subscription events, which raise the generation that
  // next_packet checks.
  void wait(int ms) override { connection_->iterate(ms); }

  // Only uncorked streams with a known pid count; several streams of one process give one entry.
  static Result<std::set<std::uint32_t>> active_pids(PulseConnection& connection) {
    auto inputs = connection.sink_inputs();
    if (!inputs) return inputs.error();
    std::set<std::uint32_t> pids;
    for (const auto& input : *inputs) {
      if (!input.corked && input.pid != 0) pids.insert(input.pid);
    }
    return pids;
  }

 private:
  std::unique_ptr<PulseConnection> connection_;
};

}  // namespace

std::uint64_t monotonic_audio_frames() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // 128 bits because nanoseconds times the rate passes 2^64 after about a year of uptime.
  const unsigned __int128 ns = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u +
                               static_cast<unsigned __int128>(now.tv_nsec);
  // Example: 2.5 s is 2,500,000,000 ns, times 48000, divided by 10^9, giving 120,000 frames.
  return static_cast<std::uint64_t>(ns * kAudioRate / 1'000'000'000u);
}

Result<AudioPlatform> open_pulse_audio_platform() {
  auto connection = PulseConnection::connect();
  if (!connection) return connection.error();
  AudioPlatform platform;
  platform.backend = std::make_unique<PulseBackend>(std::move(*connection));
  platform.processes = std::make_unique<ProcProcessSource>();
  return platform;
}

Result<std::set<std::uint32_t>> list_audio_session_pids() {
  // A connection of its own, closed when this returns, so no audio thread's loop is touched.
  auto connection = PulseConnection::connect();
  if (!connection) return connection.error();
  return PulseBackend::active_pids(**connection);
}

}  // namespace kilu::capture::audio
