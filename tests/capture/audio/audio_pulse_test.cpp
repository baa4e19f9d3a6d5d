// Application audio against a real PulseAudio daemon (tests/support/with-pulse): our own tone
// players are the applications; the Opus packets the audio thread sends are decoded and each
// tone is measured.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

#include "capture/audio/audio_thread.h"
#include "capture/audio/proc_processes.h"
#include "capture/audio/pulse_audio.h"
#include "support/polling.h"

// environ is passed to posix_spawn so each tone player inherits this process's environment,
// including any sound-server variables the test harness has set.
extern char** environ;

namespace kilu::capture::audio {
namespace {

using namespace std::chrono_literals;

constexpr double kA = 440, kB = 660;

// Starts a tone-player program with the frequency and amplitude as its two arguments, and kills
// and reaps it on destruction, so each test's applications end with the test.
class TonePlayer {
 public:
  // program is both the path spawned and argv[0]; std::to_string writes six decimals, so 440
  // arrives as "440.000000".
  TonePlayer(const char* program, double frequency, double amplitude) {
    const std::string f = std::to_string(frequency), a = std::to_string(amplitude);
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(f.c_str()), const_cast<char*>(a.c_str()),
                    nullptr};
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void,
    // which a constructor's body does not satisfy.
    EXPECT_EQ(posix_spawn(&pid_, program, nullptr, nullptr, argv, environ), 0) << program;
  }
  ~TonePlayer() { stop(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // SIGKILL followed by waitpid reaps the child so no zombie remains; setting pid_ to -1 makes the
  // destructor's call after an explicit stop() do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Decodes every packet the audio thread sends and keeps the left channel.
class Recorder {
 public:
  Recorder() {
    int error = 0;
    decoder_ = opus_decoder_create(48000, 2, &error);
  }
  ~Recorder() { opus_decoder_destroy(decoder_); }

  // Runs on the audio thread through the packets callback while the test thread reads, hence the
  // lock. A packet that is not Opus, not 20 ms, not 960 samples per channel at 48 kHz or not
  // stereo is counted as malformed, which TearDown requires to be zero, but it is still decoded.
  void add(const MediaPacket& packet) {
    std::lock_guard lock(mutex_);
    const auto& data = *packet.data;
    if (packet.kind != CodecKind::opus || packet.duration != 20ms ||
        opus_packet_get_nb_samples(data.data(), static_cast<opus_int32>(data.size()), 48000) != 960 ||
        opus_packet_get_nb_channels(data.data()) != 2) {
      ++malformed_;
    }
    // 5760 samples per channel is 120 ms at 48 kHz, the longest Opus frame, so any packet fits;
    // the buffer is doubled for interleaved stereo.
    std::vector<float> pcm(5760 * 2);
    const int n =
        opus_decode_float(decoder_, data.data(), static_cast<opus_int32>(data.size()), pcm.data(), 5760, 0);
    // Only even indices are kept, the left channel; the tone players write the same sample to both
    // channels.
    for (int i = 0; i < n; ++i) left_.push_back(pcm[static_cast<std::size_t>(i) * 2]);
    ++packets_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return left_.size();
  }
  std::size_t packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  int malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
  }
  // Copies the newest samples, or every sample if fewer exist; last(9600) is the newest 200 ms.
  std::vector<float> last(std::size_t samples) const {
    std::lock_guard lock(mutex_);
    const auto n = std::min(samples, left_.size());
    return {left_.end() - static_cast<std::ptrdiff_t>(n), left_.end()};
  }

 private:
  mutable std::mutex mutex_;
  OpusDecoder* decoder_ = nullptr;
  std::vector<float> left_;
  std::size_t packets_ = 0;
  int malformed_ = 0;
};

// The amplitude of the component at `frequency` (Goertzel).
double amplitude_at(const std::vector<float>& x, double frequency) {
  // Empty input gives 0, so present() fails and absent() passes on it.
  if (x.empty()) return 0;
  // w is the phase advance per sample at 48 kHz: 440 Hz gives w ≈ 0.0576 rad.
  const double w = 2 * std::numbers::pi * frequency / 48000.0, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // power is the squared magnitude of the DFT term at frequency; 2·sqrt(power)/N turns it into a
  // sine's peak amplitude, so a steady sine of 0.4 over the whole window measures about 0.4.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Used as the silence test: the tests wait for rms below 0.002.
double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// From the rising zero crossings, interpolated between samples; printed beside the peak, since a
// dropout on a busy machine adds crossings.
double crossing_frequency(const std::vector<float>& x) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Linear interpolation of the crossing point: x[i-1] = -0.1 and x[i] = 0.3 give t = (i-1) +
      // 0.25.
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // crossings-1 whole periods lie between the first and last crossing: 440 Hz over 1 s gives about
  // 440 crossings spanning 439 × 48000/440 ≈ 47891 samples, and 439 × 48000 / 47891 ≈ 440.
  return crossings < 2 ? 0 : (crossings - 1) * 48000.0 / (last - first);
}

// The frequency of the strongest component between `low` and `high`: the peak of the spectrum,
// searched in 0.05 Hz steps. Unlike counting zero crossings, a short dropout does not move it.
double peak_frequency(const std::vector<float>& x, double low, double high) {
  // Each step runs Goertzel over the whole input; the test's range 352–528 Hz means about 3521
  // passes over 48000 samples.
  double best = low, best_amplitude = -1;
  for (double f = low; f <= high; f += 0.05) {
    const double a = amplitude_at(x, f);
    if (a > best_amplitude) {
      best_amplitude = a;
      best = f;
    }
  }
  return best;
}

class AudioPulse : public ::testing::Test {
 protected:
  // exclusions is read through a callback that copies exclusions_ under its lock, so a later
  // exclude() changes what the running thread uses, which the live-change test relies on.
  void start(AudioScope scope) {
    AudioThreadConfig config;
    config.scope = scope;
    config.exclusions = [this]() -> Result<ExclusionSet> {
      std::lock_guard lock(exclusions_mutex_);
      return exclusions_;
    };
    config.end_flag = end_;
    config.packets = [this](MediaPacket packet) { recorder_.add(packet); };
    // Any error the audio thread reports fails the current test.
    config.on_error = [](const std::string& text) { ADD_FAILURE() << "audio-error: " << text; };
    config.make_platform = open_pulse_audio_platform;
    thread_ = AudioThread(std::move(config));
  }
  void exclude(ExclusionSet names) {
    std::lock_guard lock(exclusions_mutex_);
    exclusions_ = std::move(names);
  }
  // Waits (at most 5 s) until the last 200 ms satisfy `heard`.
  template <class Heard>
  bool wait_until(Heard heard) {
    // 9600 samples is 200 ms at 48 kHz; polled every 50 ms for up to 5 s, and the size check keeps
    // heard from judging a shorter window.
    return polling::until([&] { return recorder_.size() >= 9600 && heard(recorder_.last(9600)); }, 5s, 50ms);
  }
  // A tenfold gap separates present (above 0.05) from absent (below 0.005); the tones are played
  // at 0.3 or 0.4.
  static bool present(const std::vector<float>& x, double f) { return amplitude_at(x, f) > 0.05; }
  static bool absent(const std::vector<float>& x, double f) { return amplitude_at(x, f) < 0.005; }

  // Sets the shared end flag, stops the thread, and only then reads the malformed count.
  void TearDown() override {
    end_->store(true);
    thread_.stop();
    EXPECT_EQ(recorder_.malformed(), 0);
  }

  // Guards exclusions_ between exclude() on the test thread and the exclusions callback on the
  // audio thread.
  std::mutex exclusions_mutex_;
  ExclusionSet exclusions_;
  std::shared_ptr<std::atomic<bool>> end_ = std::make_shared<std::atomic<bool>>(false);
  // Declared before thread_, so thread_ is destroyed first; the packets callback refers to
  // recorder_.
  Recorder recorder_;
  AudioThread thread_;
};

TEST_F(AudioPulse, ATonePlayedByAnApplicationArrivesAtItsFrequencyAndLevel) {
  TonePlayer a(KILU_TONE_A, kA, 0.4);
  start(AudioAll{});
  ASSERT_TRUE(wait_until([](const auto& x) { return present(x, kA); }));
  // Packets are counted over a measured wall-clock second after the tone is first heard; 20 ms
  // packets make 50 per second, hence the ±5 bound below.
  const auto packets_before = recorder_.packets();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto rate = static_cast<double>(recorder_.packets() - packets_before) / seconds;
  // The newest second; its peak is searched within ±20 % of 440 Hz, and 1 % of 440 Hz is a 4.4 Hz
  // tolerance.
  const auto x = recorder_.last(48000);
  const double f = peak_frequency(x, kA * 0.8, kA * 1.2), level = amplitude_at(x, kA);
  std::cout << "measured: spectral peak " << f << " Hz in 0.05 Hz steps (played " << kA << " Hz, error "
            << std::abs(f - kA) / kA * 100 << " %), zero crossings " << crossing_frequency(x)
            << " Hz, amplitude " << level << " (played 0.4), " << rate << " packets/s\n";
  RecordProperty("measured_hz", std::to_string(f));
  RecordProperty("measured_amplitude", std::to_string(level));
  EXPECT_NEAR(f, kA, kA * 0.01);
  EXPECT_NEAR(level, 0.4, 0.06);
  EXPECT_NEAR(rate, 50, 5);
}

TEST_F(AudioPulse, ExcludedApplicationsAreSilentAndTheListCanChangeLive) {
  TonePlayer a(KILU_TONE_A, kA, 0.3);
  TonePlayer b(KILU_TONE_B, kB, 0.3);
  // The exclusion is set before start(), and names are compared in the lower-case ".exe" form that
  // the naming test shows.
  exclude({"kilu_tone_b.exe"});
  start(AudioAll{});
  EXPECT_TRUE(wait_until([](const auto& x) { return present(x, kA) && absent(x, kB); }));
  // Waits a further 300 ms, then takes a fresh 200 ms window for the level checks.
  std::this_thread::sleep_for(300ms);
  const auto x = recorder_.last(9600);
  std::cout << "b excluded: 440 Hz at " << amplitude_at(x, kA) << ", 660 Hz at " << amplitude_at(x, kB)
            << "\n";
  EXPECT_NEAR(amplitude_at(x, kA), 0.3, 0.05);
  EXPECT_TRUE(absent(x, kB));

  exclude({"kilu_tone_a.exe"});
  EXPECT_TRUE(wait_until([](const auto& x) { return absent(x, kA) && present(x, kB); }));
  exclude({});
  EXPECT_TRUE(wait_until([](const auto& x) { return present(x, kA) && present(x, kB); }));
  exclude({"kilu_tone_a.exe", "kilu_tone_b.exe"});
  // Both excluded, so only silence remains, judged by rms rather than by either tone.
  EXPECT_TRUE(wait_until([](const auto& x) { return rms(x) < 0.002; }));
}

TEST_F(AudioPulse, WindowScopeHearsOnlyThatApplicationsTree) {
  TonePlayer a(KILU_TONE_A, kA, 0.3);
  TonePlayer b(KILU_TONE_B, kB, 0.3);
  // Window scope on b's pid: only b's process tree is captured, so a's tone must be absent.
  start(AudioWindow{b.pid()});
  EXPECT_TRUE(wait_until([](const auto& x) { return absent(x, kA) && present(x, kB); }));
}

TEST_F(AudioPulse, AnApplicationThatExitsLeavesSilenceAndTheStreamGoesOn) {
  TonePlayer a(KILU_TONE_A, kA, 0.3);
  start(AudioAll{});
  ASSERT_TRUE(wait_until([](const auto& x) { return present(x, kA); }));
  a.stop();
  EXPECT_TRUE(wait_until([](const auto& x) { return rms(x) < 0.002; }));
  const auto before = recorder_.packets();
  std::this_thread::sleep_for(300ms);
  // At 50 packets per second, 300 ms should give about 15; at least 10 shows the stream goes on
  // through silence.
  EXPECT_GE(recorder_.packets() - before, 10u);
}

TEST(AudioPlatformLinux, PlayersAreListedAndNamedAsTheRulesExpect) {
  TonePlayer a(KILU_TONE_A, kA, 0.1);
  std::set<std::uint32_t> pids;
  Status listing = ok_status();
  // A listing error ends the polling at once and is kept in listing, so the ASSERT below reports
  // its message instead of a bare timeout.
  EXPECT_TRUE(polling::until(
      [&] {
        auto listed = list_audio_session_pids();
        if (!listed) listing = listed.error();
        if (listed) pids = *listed;
        return !listed || pids.contains(a.pid());
      },
      5s, 50ms));
  ASSERT_TRUE(listing.ok()) << listing.message();
  EXPECT_TRUE(pids.contains(a.pid()));
  auto snapshot = snapshot_processes();
  ASSERT_TRUE(snapshot.ok());
  const auto table = make_process_table(*snapshot);
  ASSERT_TRUE(table.contains(a.pid()));
  EXPECT_EQ(table.at(a.pid()).exe, "kilu_tone_a.exe");
  // The player was spawned directly by this test, so its parent is this process; the descent
  // checks below show the relation runs one way only.
  EXPECT_EQ(table.at(a.pid()).parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(process_descends_from(a.pid(), static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_descends_from(static_cast<std::uint32_t>(::getpid()), a.pid()));
}

TEST(AudioPlatformLinux, NamesAreNormalisedAtTheBoundary) {
  // The cases show ASCII letters lower-cased, non-ASCII letters kept, an invalid byte replaced
  // with U+FFFD (EF BF BD) and ".exe" appended.
  EXPECT_EQ(normalise_exe_name("Game"), "game.exe");
  EXPECT_EQ(normalise_exe_name("Discord"), "discord.exe");
  EXPECT_EQ(normalise_exe_name("Ünï"), "Ünï.exe");
  EXPECT_EQ(normalise_exe_name("a\xff"
                               "b"),
            "a\xEF\xBF\xBD"
            "b.exe");
}

// Without a sound server the listing and the audio thread's connection fail with the program's
// own sentence, not the server library's English.
TEST(AudioPlatformLinux, NoSoundServerIsAudioUnavailable) {
  const char* previous = std::getenv("PULSE_SERVER");
  // The old value is copied before setenv, because the pointer getenv returned may not stay valid
  // after the variable changes.
  const std::string kept = previous ? previous : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kilu-no-pulse", 1);
  auto listed = list_audio_session_pids();
  auto platform = open_pulse_audio_platform();
  // Restored before any assertion, so a failing ASSERT cannot leave the variable pointing at the
  // missing server.
  if (previous) {
    ::setenv("PULSE_SERVER", kept.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.message(), "Áudio indisponível");
  ASSERT_FALSE(platform.ok());
  EXPECT_EQ(platform.message(), "Áudio indisponível");
}

// A captured process that runs exec is checked at the next block under its new executable, though
// the process source reads other known processes only once.
TEST(AudioPlatformLinux, TreesShowAProcessThatRanExecAsItsNewProgram) {
  // The pipe holds the shell at "read line" until the test writes, so trees() can first read the
  // process as the shell.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end becomes the child's stdin and the child closes its copy of the write end; the
  // parent then closes its read end.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char sh[] = "/bin/sh", flag[] = "-c", script[] = "read line; exec /bin/sleep 30";
  char* argv[] = {sh, flag, script, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, sh, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  const auto pid = static_cast<std::uint32_t>(child);

  ProcProcessSource source;
  auto before = source.trees({pid});
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(before->contains(pid));
  const std::string shell = before->at(pid).exe;
  EXPECT_NE(shell, "sleep.exe");

  ASSERT_EQ(::write(fds[1], "go\n", 3), 3);
  // The polling result is ignored; the ASSERT below checks the final name.
  polling::until([&] { return process_exe_name(pid) == "sleep.exe"; }, 2s);
  ASSERT_EQ(process_exe_name(pid), "sleep.exe");
  auto after = source.trees({pid});
  // Asked about other roots, the kept entry stays as it was read.
  auto elsewhere = source.trees({static_cast<std::uint32_t>(::getpid())});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[1]);
  // Checked only after the child is killed and reaped, so a failing assertion cannot leave it
  // running.
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->at(pid).exe, "sleep.exe");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->at(pid).exe, "sleep.exe");
}

}  // namespace
}  // namespace kilu::capture::audio
