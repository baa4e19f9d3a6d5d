// The audio-video sync benchmark's window: a 640x360 window of $DISPLAY, black, that turns white for
// 100 ms about once a second while the same process plays a click through PulseAudio at the same
// instant, so that a viewer can measure how far apart it presents the two.
//
// Flash k starts at start + 2 s + k x 900 ms + (k x 7 mod 11) x 20 ms on the monotonic clock: the
// uneven spacing (900 to 1100 ms) keeps a viewer from pairing a flash with a neighbour's click.
// The click is 20 ms of a 1 kHz tone at half scale, in silence otherwise, and starts at the sample
// the sound server says it plays at the flash's instant (the stream's latency, asked before each
// 10 ms of sound is written). A square moves along the bottom edge at every redraw (60 a second),
// so that the capture always has new frames; the flash fills the rest of the window.
//
// The window names its process (_NET_WM_PID), whose sound the broadcast of the window captures. It
// prints "ready <window id>" once mapped and the sound is playing, and runs until SIGTERM or SIGINT.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench_window.h"

namespace {

constexpr int kWidth = 640, kHeight = 360, kSquare = 40;
constexpr std::int64_t kMs = 1'000'000;  // nanoseconds
constexpr std::int64_t kFlashNs = 100 * kMs;
constexpr std::int64_t kClickNs = 20 * kMs;
constexpr std::int64_t kRedrawNs = 16'666'667;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChunk = 480;  // 10 ms

using kilu::bench::g_stop;

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void sleep_until_ns(std::int64_t at) {
  const timespec t{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

// The flashes' instants, from the first one on.
struct Schedule {
  std::int64_t first;
  std::int64_t at(std::int64_t k) const { return first + k * 900 * kMs + (k * 7 % 11) * 20 * kMs; }
  // The last flash that starts at or before `t`, or -1.
  std::int64_t last_before(std::int64_t t) const {
    if (t < first) return -1;
    std::int64_t k = (t - first) / (900 * kMs);
    while (k > 0 && at(k) > t) --k;
    return at(k) <= t ? k : -1;
  }
};

// Plays the clicks until `stop`; false when the sound server fails.
bool play(const Schedule& schedule, const std::atomic<bool>& stop, std::atomic<bool>& playing) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kChunk * 3 * 8;  // 30 ms ahead of the sink
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = kChunk * 8;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "av sync window", PA_STREAM_PLAYBACK, nullptr, "clicks", &spec,
                                 nullptr, &attr, &error);
  if (out == nullptr) {
    std::fprintf(stderr, "av_sync_window: %s\n", pa_strerror(error));
    return false;
  }
  std::vector<float> chunk(kChunk * 2);
  bool ok = true;
  while (!stop.load() && !g_stop) {
    pa_usec_t latency = pa_simple_get_latency(out, &error);
    if (latency == static_cast<pa_usec_t>(-1)) latency = 0;
    // When the chunk's first sample plays: a moment after now by the stream's latency.
    const std::int64_t start = monotonic_ns() + static_cast<std::int64_t>(latency) * 1000;
    for (std::uint32_t i = 0; i < kChunk; ++i) {
      const std::int64_t t = start + std::int64_t{i} * 1'000'000'000 / kRate;
      const std::int64_t k = schedule.last_before(t);
      float sample = 0;
      if (k >= 0 && t - schedule.at(k) < kClickNs) {
        const double s = static_cast<double>(t - schedule.at(k)) / 1e9;
        sample = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * s + std::numbers::pi / 2));
      }
      chunk[i * 2] = chunk[i * 2 + 1] = sample;
    }
    if (pa_simple_write(out, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "av_sync_window: %s\n", pa_strerror(error));
      ok = false;
      break;
    }
    playing.store(true);
  }
  pa_simple_free(out);
  return ok;
}

}  // namespace

int main() {
  xcb_connection_t* c = kilu::bench::connect_display("av_sync_window:");
  if (!c) return 1;
  kilu::bench::stop_on_signals();

  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  const std::string title = "av sync";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_intern_atom_reply_t* pid_atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
  if (pid_atom != nullptr) {
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pid_atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(pid_atom);
  }
  xcb_create_gc(c, gc, window, 0, nullptr);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  const Schedule schedule{monotonic_ns() + 2000 * kMs};
  std::atomic<bool> stop{false}, playing{false};
  std::atomic<bool> sound_failed{false};
  std::thread sound([&] { sound_failed.store(!play(schedule, stop, playing)); });
  while (!playing.load() && !sound_failed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (sound_failed.load()) {
    sound.join();
    xcb_disconnect(c);
    return 1;
  }
  std::printf("ready %u\n", window);
  std::fflush(stdout);

  auto fill = [&](std::uint32_t rgb, xcb_rectangle_t r) {
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
  };
  std::int64_t next = monotonic_ns();
  for (std::uint32_t tick = 0; !g_stop && !sound_failed.load() && !xcb_connection_has_error(c); ++tick) {
    const std::int64_t now = monotonic_ns();
    const std::int64_t k = schedule.last_before(now);
    const bool white = k >= 0 && now - schedule.at(k) < kFlashNs;
    fill(white ? 0xFFFFFF : 0x000000, {0, 0, kWidth, kHeight - kSquare});
    fill(0x202020, {0, kHeight - kSquare, kWidth, kSquare});
    fill(0x20C020,
         {static_cast<std::int16_t>(tick * 8 % (kWidth - kSquare)), kHeight - kSquare, kSquare, kSquare});
    // A round trip: the redraw is on the screen before the next wait.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // The next redraw, or the next flash's start or end if it comes first.
    next += kRedrawNs;
    const std::int64_t after = monotonic_ns();
    if (next < after) next = after;
    std::int64_t wake = next;
    const std::int64_t upcoming = schedule.at(schedule.last_before(after) + 1);
    if (upcoming > after && upcoming < wake) wake = upcoming;
    const std::int64_t current = schedule.last_before(after);
    if (current >= 0 && schedule.at(current) + kFlashNs > after && schedule.at(current) + kFlashNs < wake)
      wake = schedule.at(current) + kFlashNs;
    sleep_until_ns(wake);
    if (wake != next) next = wake;
  }
  stop.store(true);
  sound.join();
  xcb_disconnect(c);
  return 0;
}
