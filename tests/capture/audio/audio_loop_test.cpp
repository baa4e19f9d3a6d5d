// The audio loop and its thread, driven through a fake sound system and process list.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include "capture/audio/audio_loop.h"
#include "capture/audio/audio_rules.h"
#include "capture/audio/audio_thread.h"
#include "support/polling.h"

namespace kilu::capture::audio {
namespace {

// What the fake platform knows: the clock, the processes, who plays and at what level.
struct World {
  // Counted in frames at 48 kHz, as wait adds 48 per millisecond; starting at 1,000,000 keeps
  // recent(), which subtracts 1500, well above zero.
  std::uint64_t clock = 1'000'000;
  // Entries read as name, pid and parent pid: the Harness adds a.exe (100) and b.exe (200) under
  // pid 1, and the tree test adds 101 under 100.
  std::vector<ProcessEntry> processes{{"init.exe", 1, 0}};
  // A pid in this map is what the fake backend lists as having an audio session; a pid absent here
  // gets level 0 and packets marked silent.
  std::map<std::uint32_t, float> playing;  // pid -> amplitude
  std::set<std::uint32_t> exited;
  // Lets the window-scope test check that only the window's own pid was opened.
  std::set<std::uint32_t> opened;  // every pid a session was opened for
  bool fail_snapshot = false;
};

// Delivers a 1 kHz sine of the pid's level for every frame from its opening on, in 10 ms packets.
class ToneSession final : public AudioCaptureSession {
 public:
  // next_ starts at the clock when the session opens, so no sound from before the opening is ever
  // delivered.
  ToneSession(World& world, std::uint32_t pid) : world_(world), pid_(pid), next_(world.clock) {}
  bool has_exited() override { return world_.exited.contains(pid_); }
  Result<std::optional<CapturedPacket>> next_packet() override {
    // A 480-frame packet (10 ms) is handed out only once the clock has passed its end: with next_
    // at 1,000,000, a clock of 1,000,479 gives nothing and 1,000,480 gives one packet.
    if (next_ + 480 > world_.clock) return std::optional<CapturedPacket>();
    // Checking contains first keeps operator[] from inserting a zero entry, which would make the
    // pid look as if it were playing.
    const auto level = world_.playing.contains(pid_) ? world_.playing[pid_] : 0.0f;
    // 960 floats hold 480 interleaved stereo frames; both channels get the same sample.
    samples_.resize(960);
    for (std::size_t i = 0; i < 480; ++i) {
      // Time comes from the absolute frame position, so the sine keeps its phase across packets
      // and equal levels from two sessions add in phase.
      const double t = static_cast<double>(next_ + i) / 48000.0;
      samples_[i * 2] = samples_[i * 2 + 1] =
          static_cast<float>(level * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    // The fields are the samples, frame count, first frame position, the silent flag (set when the
    // pid is not playing) and a false timestamp-error flag.
    CapturedPacket packet{samples_, 480, next_, !world_.playing.contains(pid_), false};
    next_ += 480;
    return std::optional<CapturedPacket>(packet);
  }
  // samples_ is reused by the next call, so a packet's span stays valid only until the next packet
  // is asked for.
  Status release_packet() override { return ok_status(); }

 private:
  World& world_;
  std::uint32_t pid_;
  std::uint64_t next_;
  std::vector<float> samples_;
};

class FakeBackend final : public AudioBackend {
 public:
  explicit FakeBackend(World& world) : world_(world) {}
  // The listed sessions are exactly the playing pids, so erasing a pid from playing removes it
  // from the next listing.
  Result<std::set<std::uint32_t>> list_audio_session_pids() override {
    std::set<std::uint32_t> pids;
    for (const auto& [pid, level] : world_.playing) pids.insert(pid);
    return pids;
  }
  Result<std::unique_ptr<AudioCaptureSession>> open_session(std::uint32_t pid) override {
    world_.opened.insert(pid);
    return std::unique_ptr<AudioCaptureSession>(std::make_unique<ToneSession>(world_, pid));
  }
  std::uint64_t clock_frames() override { return world_.clock; }
  // Waiting advances the fake clock rather than sleeping, so each cycle that waits moves time by
  // ms * 48 frames and the loop's own waits drive the test's clock.
  void wait(int ms) override { world_.clock += static_cast<std::uint64_t>(ms) * 48; }

 private:
  World& world_;
};

class FakeProcesses final : public ProcessSource {
 public:
  explicit FakeProcesses(World& world) : world_(world) {}
  Result<std::vector<ProcessEntry>> snapshot() override {
    // Counted before the failure check, so failing snapshots count too; the tree test relies on
    // this count not moving.
    ++full_snapshots;
    if (world_.fail_snapshot) return Error(sentences::kProcessesUnavailable);
    return world_.processes;
  }
  // The asked-for pids are ignored; the table is built from the whole process list each time.
  Result<ProcessTable> trees(const std::set<std::uint32_t>&) override {
    return make_process_table(world_.processes);
  }
  int full_snapshots = 0;

 private:
  World& world_;
};

struct Harness {
  explicit Harness(AudioScope scope) {
    world.processes.push_back({"a.exe", 100, 1});
    world.processes.push_back({"b.exe", 200, 1});
    // The exclusions callback takes the mutex because tests change the set while the loop reads it
    // through this callback.
    auto made = AudioLoop::create(
        scope, backend, processes,
        [this]() -> Result<ExclusionSet> {
          std::lock_guard lock(mutex);
          return exclusions;
        },
        [this](MediaPacket packet) {
          // The block's first frame is taken as the ring's read position less one block, which
          // holds only if the read position has already moved past the block when the sink runs.
          handed.push_back({Clock::now(), world.clock, loop->ring().read_position() - kBlockFrames});
          packets.push_back(std::move(packet));
        },
        [this](const std::string& text) { notices.push_back(text); });
    EXPECT_TRUE(made.ok());
    loop = std::move(*made);
  }
  // Cycles until the clock has moved ms * 48 frames; only the loop's waits move it, and every
  // cycle must succeed.
  void run_ms(int ms) {
    const auto until = world.clock + static_cast<std::uint64_t>(ms) * 48;
    while (world.clock < until) ASSERT_TRUE(loop->cycle().ok());
  }
  // The newest frame position mixed so far (the fake delivers up to the clock).
  std::uint64_t recent() const { return world.clock - 1500; }

  World world;
  FakeBackend backend{world};
  FakeProcesses processes{world};
  std::mutex mutex;
  ExclusionSet exclusions;
  std::vector<MediaPacket> packets;
  // When each packet reached the sink: the instant, the audio clock, its block's first frame.
  struct Handed {
    Instant at;
    std::uint64_t clock, first_frame;
  };
  std::vector<Handed> handed;
  std::vector<std::string> notices;
  // Declared last, so it is destroyed first, before the fakes and state its callbacks refer to.
  std::unique_ptr<AudioLoop> loop;
};

// Every packet is decoded in order with one decoder so its state stays continuous, but only
// packets from `from` on count toward the peak; each must decode to 960 frames (20 ms).
float peak_of(const std::vector<MediaPacket>& packets, std::size_t from) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  float peak = 0;
  // 5760 frames is 120 ms at 48 kHz, the longest Opus frame, so any packet fits.
  std::vector<float> pcm(5760 * 2);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& data = *packets[i].data;
    const int n =
        opus_decode_float(decoder, data.data(), static_cast<opus_int32>(data.size()), pcm.data(), 5760, 0);
    EXPECT_EQ(n, 960);
    if (i < from) continue;
    for (int k = 0; k < n * 2; ++k) peak = std::max(peak, std::abs(pcm[static_cast<std::size_t>(k)]));
  }
  opus_decoder_destroy(decoder);
  return peak;
}

TEST(AudioLoop, SendsTwentyMillisecondOpusPacketsEvenInSilence) {
  Harness h{AudioAll{}};
  h.run_ms(1000);
  // 1000 ms at 20 ms per packet gives 50, with slack of two for start-up.
  EXPECT_NEAR(static_cast<double>(h.packets.size()), 50, 2);
  for (const auto& packet : h.packets) {
    EXPECT_EQ(packet.kind, CodecKind::opus);
    EXPECT_EQ(packet.duration, std::chrono::milliseconds(20));
    EXPECT_FALSE(packet.is_keyframe);
    EXPECT_LE(packet.data->size(), 4000u);
    EXPECT_EQ(
        opus_packet_get_nb_samples(packet.data->data(), static_cast<opus_int32>(packet.data->size()), 48000),
        960);
    EXPECT_EQ(opus_packet_get_nb_channels(packet.data->data()), 2);
  }
  EXPECT_LT(peak_of(h.packets, 0), 0.001f);
}

TEST(AudioLoop, MixesPlayingApplicationsAndClearsOnlyForExclusions) {
  Harness h{AudioAll{}};
  // Two in-phase tones of 0.25 add to a peak near 0.5 in the mix.
  h.world.playing = {{100, 0.25f}, {200, 0.25f}};
  h.run_ms(400);
  EXPECT_EQ(h.loop->session_ids(), (std::set<std::uint32_t>{100, 200}));
  const auto before = h.packets.size();
  h.run_ms(200);
  EXPECT_NEAR(peak_of(h.packets, before), 0.5f, 0.05f);

  // b goes quiet: its capture closes at the next rebuild, and a's buffered sound stays.
  h.world.playing.erase(200);
  // At most 100 cycles until the rebuild drops pid 200; each cycle checks the newest mixed frame
  // survives it.
  for (int i = 0; i < 100 && h.loop->session_ids().size() == 2; ++i) {
    const auto mixed = h.recent();
    ASSERT_TRUE(h.loop->ring().holds(mixed));
    ASSERT_TRUE(h.loop->cycle().ok());
    EXPECT_TRUE(h.loop->ring().holds(mixed)) << "a quiet application must not clear the mix";
  }
  EXPECT_EQ(h.loop->session_ids(), (std::set<std::uint32_t>{100}));

  // Excluding a rebuilds at once (no 350 ms wait) and drops what it left in the ring.
  const auto mixed = h.recent();
  ASSERT_TRUE(h.loop->ring().holds(mixed));
  {
    std::lock_guard lock(h.mutex);
    // Exclusions name processes by executable name, not by pid.
    h.exclusions = {"a.exe"};
  }
  // One cycle is enough: a change in the exclusion set rebuilds at once.
  ASSERT_TRUE(h.loop->cycle().ok());
  EXPECT_TRUE(h.loop->session_ids().empty());
  EXPECT_FALSE(h.loop->ring().holds(mixed));
  const auto after = h.packets.size();
  h.run_ms(200);
  EXPECT_LT(peak_of(h.packets, after + 2), 0.001f);  // past the decoder's overlap
}

TEST(AudioLoop, ClosesATreeThatGainsAnExcludedProcessAtTheNextBlock) {
  Harness h{AudioAll{}};
  h.world.playing = {{100, 0.25f}};
  h.run_ms(400);
  ASSERT_EQ(h.loop->session_ids(), (std::set<std::uint32_t>{100}));
  // Snapshots taken so far, to show the block check below adds none.
  const int snapshots = h.processes.full_snapshots;
  // The harness's exclusion set stays empty, so what closes this tree is the loop's own handling
  // of this process name once it appears under pid 100.
  h.world.processes.push_back({"discord.exe", 101, 100});
  const auto mixed = h.recent();
  // 40 ms is two 20 ms blocks.
  h.run_ms(40);
  EXPECT_TRUE(h.loop->session_ids().empty());
  EXPECT_FALSE(h.loop->ring().holds(mixed));
  EXPECT_EQ(h.processes.full_snapshots, snapshots) << "the block check must not take full snapshots";
}

TEST(AudioLoop, AnExitedApplicationIsClosedWithoutClearingTheMix) {
  Harness h{AudioAll{}};
  h.world.playing = {{100, 0.25f}, {200, 0.25f}};
  h.run_ms(400);
  // 200 reports exit while still in playing, so only has_exited can close it.
  h.world.exited.insert(200);
  const auto mixed = h.recent();
  ASSERT_TRUE(h.loop->cycle().ok());
  EXPECT_EQ(h.loop->session_ids(), (std::set<std::uint32_t>{100}));
  EXPECT_TRUE(h.loop->ring().holds(mixed));
}

TEST(AudioLoop, WindowScopeOpensItsTreeEvenWhenSilent) {
  // The scope is pid 200's tree: 200 is opened though silent, while 100 plays but lies outside it,
  // so the packets stay silent.
  Harness h{AudioWindow{200}};
  h.world.playing = {{100, 0.25f}};
  h.run_ms(100);
  EXPECT_EQ(h.loop->session_ids(), (std::set<std::uint32_t>{200}));
  EXPECT_EQ(h.world.opened, (std::set<std::uint32_t>{200}));
  EXPECT_LT(peak_of(h.packets, 0), 0.001f);
}

TEST(AudioLoop, ClockFarAheadRestartsTheRingOrCatchesUp) {
  Harness h{AudioAll{}};
  h.run_ms(100);
  auto start = h.loop->ring().read_position();
  auto sent = h.packets.size();
  // 12000 frames is 250 ms ahead of the read position; at this distance the loop still sends
  // blocks to catch up.
  h.world.clock = start + 12000;
  ASSERT_TRUE(h.loop->cycle().ok());
  EXPECT_EQ(h.packets.size() - sent, 10u);  // back to back until 60 ms behind the clock

  start = h.loop->ring().read_position();
  sent = h.packets.size();
  // One frame further crosses the limit: nothing is sent this cycle and the read position restarts
  // 1920 frames (40 ms) behind the clock.
  h.world.clock = start + 12001;
  const auto now = h.world.clock;
  ASSERT_TRUE(h.loop->cycle().ok());
  EXPECT_EQ(h.packets.size(), sent);
  EXPECT_EQ(h.loop->ring().read_position(), now - 1920);
}

// A block is stamped with the instant of its first frame, not with the later instant it is made
// and handed on (at least 60 ms on, more when the loop catches up), so that its sender reports put
// the sound beside the video of the same instant; the hand-on instant stays known to the sender's
// staleness limit.
TEST(AudioLoop, StampsEachBlockWithItsFirstFramesInstant) {
  const auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (const bool catching_up : {false, true}) {
    SCOPED_TRACE(catching_up ? "catching up" : "steady");
    Harness h{AudioAll{}};
    h.world.playing = {{100, 0.25f}};
    h.run_ms(200);
    std::size_t from = 0;
    if (catching_up) {
      from = h.packets.size();
      h.world.clock = h.loop->ring().read_position() + 9000;  // 187.5 ms: seven blocks are due at once
    }
    h.run_ms(200);
    ASSERT_GE(h.packets.size() - from, 9u);
    int back_to_back = 0;
    for (std::size_t i = from; i < h.packets.size(); ++i) {
      const auto& packet = h.packets[i];
      const auto& handed = h.handed[i];
      // Frames between the block's first frame and the clock at hand-on, divided by 48 frames per
      // ms.
      const double behind_ms = static_cast<double>(handed.clock - handed.first_frame) / 48.0;
      // The stamp is the clock's distance to the first frame back from the hand-on; the sink's own
      // reading of the instant comes a moment after the loop's.
      const double stamp_ms = ms(handed.at - packet.captured_at);
      EXPECT_NEAR(stamp_ms, behind_ms, 5.0) << "packet " << i;
      const double handed_ms = ms(packet.handed_on_after);
      // Matching to a thousandth of a millisecond shows handed_on_after comes from the same frame
      // counts, not from a wall clock.
      EXPECT_NEAR(handed_ms, behind_ms, 0.001) << "packet " << i;
      EXPECT_GE(behind_ms, 60.0) << "packet " << i;
      // Blocks handed on back to back in one cycle stand 20 ms apart on the capture clock.
      if (i > from && handed.clock == h.handed[i - 1].clock) {
        EXPECT_NEAR(ms(packet.captured_at - h.packets[i - 1].captured_at), 20.0, 5.0) << "packet " << i;
        ++back_to_back;
      }
    }
    // Catching up, at least six of the seven due blocks follow one sent in the same cycle; steady,
    // none need do so.
    EXPECT_GE(back_to_back, catching_up ? 6 : 0);
  }
}

// Past 48 playing applications the first 48 go on, and the page is told once.
TEST(AudioLoop, MoreThan48ApplicationsKeepTheAudioAndAreToldOnce) {
  Harness h{AudioAll{}};
  // Pids 1000 to 1048 are 49 applications, one past the limit.
  for (std::uint32_t pid = 1000; pid < 1049; ++pid) {
    h.world.processes.push_back({"app" + std::to_string(pid) + ".exe", pid, 1});
    // 48 in-phase tones of 0.01 add to about 0.48, well above the 0.1 checked later.
    h.world.playing[pid] = 0.01f;
  }
  h.run_ms(1200);  // several rebuilds
  EXPECT_EQ(h.loop->session_ids().size(), kMaxAudioTargets);
  // The highest pid is the one left out.
  EXPECT_FALSE(h.loop->session_ids().contains(1048));
  EXPECT_EQ(h.notices, (std::vector<std::string>{"Muitos aplicativos de áudio abertos"}));
  const auto before = h.packets.size();
  h.run_ms(200);
  EXPECT_GE(h.packets.size() - before, 9u);
  EXPECT_GT(peak_of(h.packets, before), 0.1f);
  // Fewer again, then more again: still told only once.
  h.world.playing.erase(1000);
  h.run_ms(800);
  h.world.playing[1000] = 0.01f;
  h.run_ms(800);
  EXPECT_EQ(h.notices.size(), 1u);
}

TEST(AudioLoop, FailuresEndTheLoopWithTheirSentence) {
  Harness h{AudioAll{}};
  // The first cycle's snapshot fails and ends it.
  h.world.fail_snapshot = true;
  auto status = h.loop->cycle();
  ASSERT_FALSE(status.ok());
  // The status message is the platform failure's sentence unchanged.
  EXPECT_EQ(status.message(), sentences::kProcessesUnavailable);
}

// A session that hands out a fixed script of packets.
class ScriptedSession final : public AudioCaptureSession {
 public:
  // Each entry is handed out in turn: a packet, an empty optional, or an error.
  std::deque<Result<std::optional<CapturedPacket>>> script;
  int released = 0;
  bool exited = false;
  bool has_exited() override { return exited; }
  Result<std::optional<CapturedPacket>> next_packet() override {
    // An empty script answers with no packet, which stops the pump draining this session.
    if (script.empty()) return std::optional<CapturedPacket>();
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  Status release_packet() override {
    ++released;
    return ok_status();
  }
};

TEST(AudioPump, MixesOnlyUsablePacketsAndReleasesEveryOne) {
  // Static so the spans made from it stay valid; 48001 stereo frames cover the largest case.
  static const std::vector<float> big(48001 * 2, 0.5f);
  struct Case {
    const char* name;
    std::uint32_t frames;
    bool silent, timestamp_error, null_data, mixed;
  };
  // Only the 48000-frame packet is mixed; the 48001-frame, silent, timestamp-error and no-data
  // packets are refused, yet each is released once and its session kept.
  for (const auto& c : std::vector<Case>{{"48000 frames", 48000, false, false, false, true},
                                         {"48001 frames", 48001, false, false, false, false},
                                         {"silent", 100, true, false, false, false},
                                         {"timestamp error", 100, false, true, false, false},
                                         {"no data", 100, false, false, true, false}}) {
    AudioMixBuffer ring(0);
    AudioSessions sessions;
    auto session = std::make_unique<ScriptedSession>();
    auto* s = session.get();
    CapturedPacket packet{c.null_data ? std::span<const float>() : std::span<const float>(big), c.frames, 10,
                          c.silent, c.timestamp_error};
    s->script.push_back(std::optional<CapturedPacket>(packet));
    sessions.emplace(7, std::move(session));
    pump_audio_sessions(sessions, ring);
    // 10 is the first frame position given to the packet.
    EXPECT_EQ(ring.holds(10), c.mixed) << c.name;
    EXPECT_EQ(s->released, 1) << c.name;
    EXPECT_EQ(sessions.size(), 1u) << c.name;
  }
}

TEST(AudioPump, DrainsAtMost32PacketsAndDropsFailedOrExitedSessions) {
  static const std::vector<float> one(2, 0.5f);
  AudioMixBuffer ring(0);
  AudioSessions sessions;
  auto busy = std::make_unique<ScriptedSession>();
  // 40 one-frame packets at positions 0 to 39.
  for (std::uint64_t i = 0; i < 40; ++i) busy->script.push_back(std::optional<CapturedPacket>({one, 1, i}));
  auto* b = busy.get();
  auto failing = std::make_unique<ScriptedSession>();
  failing->script.push_back(Error("gone"));
  auto gone = std::make_unique<ScriptedSession>();
  gone->exited = true;
  sessions.emplace(1, std::move(busy));
  sessions.emplace(2, std::move(failing));
  sessions.emplace(3, std::move(gone));
  pump_audio_sessions(sessions, ring);
  // One pump drains 32 of the 40, leaving 8 queued.
  EXPECT_EQ(b->released, 32);
  // The failing and the exited sessions are dropped; only the busy one stays.
  EXPECT_EQ(sessions.size(), 1u);
  // Positions 0 to 31 were mixed and 32 was not reached.
  EXPECT_TRUE(ring.holds(31));
  EXPECT_FALSE(ring.holds(32));
}

TEST(AudioThreadOwner, OffStartsNothingAndFailuresReachTheErrorSink) {
  // A default config starts no thread.
  AudioThread off(AudioThreadConfig{});
  EXPECT_FALSE(off.started());

  struct Case {
    const char* expected;
    bool platform_fails;
  };
  // With the platform made, the failing exclusions callback's sentence reaches on_error; when the
  // platform fails first, its own message does instead.
  for (auto c : {Case{"Preferências indisponíveis", false}, Case{"no sound server", true}}) {
    std::mutex mutex;
    std::vector<std::string> errors;
    World world;
    AudioThreadConfig config;
    config.scope = AudioAll{};
    config.exclusions = []() -> Result<ExclusionSet> { return Error(sentences::kPreferencesUnavailable); };
    config.packets = [](MediaPacket) {};
    // Called from the audio thread, hence the mutex.
    config.on_error = [&](const std::string& text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    };
    // fails is copied into the capture for each case.
    config.make_platform = [&, fails = c.platform_fails]() -> Result<AudioPlatform> {
      if (fails) return Error("no sound server");
      return AudioPlatform{std::make_unique<FakeBackend>(world), std::make_unique<FakeProcesses>(world)};
    };
    AudioThread thread(std::move(config));
    EXPECT_TRUE(thread.started());
    polling::until(
        [&] {
          std::lock_guard lock(mutex);
          return !errors.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    // Joining before reading errors; exactly one error must have arrived.
    thread.stop();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.expected);
  }
}

TEST(AudioThreadOwner, RunsUntilTheEndFlagAndIsJoinedByItsOwner) {
  World world;
  // Shared between the test and the thread, which watches it to end its loop.
  auto end = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> packets{0};
  AudioThreadConfig config;
  config.scope = AudioAll{};
  config.exclusions = []() -> Result<ExclusionSet> { return ExclusionSet{}; };
  config.end_flag = end;
  config.packets = [&](MediaPacket) { ++packets; };
  // Any error on this run fails the test.
  config.on_error = [](const std::string& text) { ADD_FAILURE() << text; };
  config.make_platform = [&]() -> Result<AudioPlatform> {
    return AudioPlatform{std::make_unique<FakeBackend>(world), std::make_unique<FakeProcesses>(world)};
  };
  AudioThread thread(std::move(config));
  // The fake's wait moves the clock without sleeping, so the real thread produces packets quickly.
  EXPECT_TRUE(polling::until([&] { return packets.load() >= 5; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(1)));
  // Raising the end flag ends the loop; stop then joins the thread.
  end->store(true);
  thread.stop();
  EXPECT_GE(packets.load(), 5);
}

}  // namespace
}  // namespace kilu::capture::audio
