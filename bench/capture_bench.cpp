// Capture and encoding benchmark. On the screen of $DISPLAY (bench/capture-bench starts a
// 2560x1440 Xvfb) an animated window of our own is captured as a monitor at 720, 1080 and 1440
// lines and 30 and 60 fps, encoded in H.264 and AV1, and measured: frames encoded per frame
// requested, capture + conversion time per frame, encode time per frame interval, the bitrate
// produced against the target, and the CPU time the capture and encoding cost per encoded frame.
// ffmpeg's x11grab with libx264 (zerolatency, ultrafast, the same constant bitrate) runs on the
// same screen for comparison: frames per frame requested and CPU time per frame.
#include <pthread.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/avcodec_encoder.h"
#include "capture/broadcast.h"
#include "capture/encode_pipeline.h"
#include "capture/x11/x11_capture.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;

// A full-screen window whose bars scroll sideways under changing detail, redrawn about 100 times a
// second so that every captured frame is new.
class Animation {
 public:
  static constexpr int kSquares = 2048;  // changing squares per redraw

  Animation() {
    // The server may refuse a connection made right after another client left; try again briefly.
    for (int attempt = 0; attempt < 10; ++attempt) {
      c_ = xcb_connect(nullptr, nullptr);
      if (!xcb_connection_has_error(c_)) break;
      xcb_disconnect(c_);
      c_ = nullptr;
      std::this_thread::sleep_for(50ms * (attempt + 1));
    }
    if (!c_) {
      std::fprintf(stderr, "the pattern window cannot connect to $DISPLAY\n");
      std::exit(1);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = screen_->width_in_pixels;
    h_ = screen_->height_in_pixels;
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen_->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, w_, h_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    thread_ = std::thread([this] { run(); });
  }
  ~Animation() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  // CPU time the drawing thread has used, so that it can be left out of the program's figure.
  double cpu_seconds() {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
      return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }

 private:
  void run() {
    static constexpr std::uint32_t kColours[] = {0xF0F0F0, 0xE0C020, 0x20C0E0, 0x20C020,
                                                 0xC020C0, 0xC02020, 0x2020C0, 0x101010};
    int tick = 0;
    while (!stop_ && !xcb_connection_has_error(c_)) {
      const int bar = w_ / 8;
      for (int i = 0; i < 9; ++i) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &kColours[(i + 8) % 8]);
        const int x = (i - 1) * bar + (tick * 6) % bar;
        const xcb_rectangle_t r{static_cast<std::int16_t>(x), 0, static_cast<std::uint16_t>(bar),
                                static_cast<std::uint16_t>(h_)};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
      }
      // Detail that changes every frame in ways no motion predicts, as video and games on a real
      // screen do: small squares of random colour at random places, so the encoders have more to
      // say than their bitrate allows.
      std::uint32_t seed = 2654435761u * std::uint32_t(tick + 1);
      for (std::uint32_t colour = 0; colour < 16; ++colour) {
        xcb_rectangle_t squares[kSquares / 16];
        for (auto& r : squares) {
          seed = seed * 1664525 + 1013904223;
          r = {static_cast<std::int16_t>((seed >> 8) % std::uint32_t(w_)),
               static_cast<std::int16_t>((seed >> 20) * 7919 % std::uint32_t(h_)), 8, 8};
        }
        const std::uint32_t rgb = 0x0F0F0F * colour ^ 0x3070B0 * (colour & 5);
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        xcb_poly_fill_rectangle(c_, window_, gc_, kSquares / 16, squares);
      }
      std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
      ++tick;
      std::this_thread::sleep_for(8ms);
    }
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t window_;
  xcb_gcontext_t gc_;
  int w_, h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the timing sinks add up, read by the benchmark's thread.
struct CaptureTimes {
  std::atomic<std::int64_t> total_ns{0};
  std::atomic<std::int64_t> frames{0};
};

// Wraps the broadcast's sink and times each admitted frame from admission (before the grab) to
// the end of its conversion.
class TimedSink final : public FrameSink {
 public:
  TimedSink(std::unique_ptr<FrameSink> inner, std::shared_ptr<CaptureTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  Admission admit(const FrameMeta& meta) override {
    admitted_ = Clock::now();
    return inner_->admit(meta);
  }
  Status deliver(const Admission& a, DesktopFrame& frame) override {
    Status s = inner_->deliver(a, frame);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - admitted_);
    times_->total_ns.fetch_add(ns.count());
    times_->frames.fetch_add(1);
    return s;
  }
  void on_closed() override { inner_->on_closed(); }
  void on_failed(const Error& error) override { inner_->on_failed(error); }
  std::optional<Instant> next_due() const override { return inner_->next_due(); }

 private:
  std::unique_ptr<FrameSink> inner_;
  std::shared_ptr<CaptureTimes> times_;
  Instant admitted_{};
};

// The platform's backend with every capture's sink wrapped in a TimedSink.
class TimedBackend final : public CaptureBackend {
 public:
  std::shared_ptr<CaptureTimes> times = std::make_shared<CaptureTimes>();
  bool probe_borderless_capture() override { return inner_->probe_borderless_capture(); }
  Result<std::vector<MonitorSource>> list_monitors() override { return inner_->list_monitors(); }
  Result<std::vector<WindowSource>> list_windows() override { return inner_->list_windows(); }
  Result<std::unique_ptr<Capturer>> start(CaptureTarget target, const CaptureSettings& settings,
                                          std::unique_ptr<FrameSink> sink) override {
    return inner_->start(target, settings, std::make_unique<TimedSink>(std::move(sink), times));
  }

 private:
  std::unique_ptr<CaptureBackend> inner_ = make_platform_capture_backend();
};

struct Figures {
  double captured_per_requested, encoded_per_requested, capture_ms, capture_share, encode_ms, encode_share,
      mbps, target_mbps, cpu_ms_per_frame;
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto seconds = [](const timeval& v) { return double(v.tv_sec) + double(v.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

std::uint32_t bitrate_for(std::uint32_t lines, std::uint32_t fps) {
  const std::uint32_t base = lines <= 720 ? 4'000'000 : lines <= 1080 ? 8'000'000 : 14'000'000;
  return fps >= 60 ? base * 3 / 2 : base;
}

Figures run_one(Animation& animation, std::uint32_t monitor, CodecKind kind, std::uint32_t lines,
                std::uint32_t fps, double seconds) {
  TimedBackend backend;
  Broadcast broadcast(VideoOptions{lines, fps, bitrate_for(lines, fps)});
  broadcast.set_codec_wanted(kind, true);
  if (const Status started = broadcast.start(backend, {{false, monitor}, false}, open_video_encoder);
      !started) {
    std::fprintf(stderr, "capture failed: %s\n", started.message().c_str());
    std::exit(1);
  }
  std::atomic<std::uint64_t> bytes{0};
  std::thread consumer([&] {
    while (auto p = broadcast.video_queue()->receive()) bytes += p->data->size();
  });

  std::this_thread::sleep_for(1500ms);  // warm-up: encoder opened, rate control settled
  auto snapshot = [&] {
    const EncoderStats s = broadcast.encoder_stats()[kind];
    return std::tuple(s.frames_encoded, s.encode_seconds, bytes.load(), backend.times->total_ns.load(),
                      backend.times->frames.load(), Clock::now(),
                      process_cpu_seconds() - animation.cpu_seconds());
  };
  const auto a = snapshot();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto b = snapshot();
  (void)broadcast.stop();
  consumer.join();

  const double elapsed = std::chrono::duration<double>(std::get<5>(b) - std::get<5>(a)).count();
  const double frames = double(std::get<0>(b) - std::get<0>(a));
  const double interval_ms = 1000.0 / fps;
  const double captured = double(std::get<4>(b) - std::get<4>(a));
  Figures f{};
  f.encoded_per_requested = frames / (fps * elapsed);
  f.captured_per_requested = captured / (fps * elapsed);
  f.capture_ms = captured > 0 ? (std::get<3>(b) - std::get<3>(a)) / 1e6 / captured : 0;
  f.capture_share = f.capture_ms / interval_ms;
  f.encode_ms = frames > 0 ? (std::get<1>(b) - std::get<1>(a)) * 1000 / frames : 0;
  f.encode_share = f.encode_ms / interval_ms;
  f.mbps = (std::get<2>(b) - std::get<2>(a)) * 8 / elapsed / 1e6;
  f.target_mbps = bitrate_for(lines, fps) / 1e6;
  f.cpu_ms_per_frame = frames > 0 ? (std::get<6>(b) - std::get<6>(a)) * 1000 / frames : 0;
  return f;
}

struct FfmpegFigures {
  double encoded_per_requested = 0, cpu_ms_per_frame = 0;
};

// ffmpeg x11grab + libx264 ultrafast/zerolatency with the same constant bitrate and buffer on the
// same screen: frames per frame requested and CPU time per frame (start-up included).
FfmpegFigures run_ffmpeg(std::uint32_t width, std::uint32_t height, std::uint32_t lines, std::uint32_t fps,
                         double seconds) {
  const std::uint32_t bitrate = bitrate_for(lines, fps);
  const std::string command =
      "ffmpeg -hide_banner -nostdin -loglevel error -stats -f x11grab -draw_mouse 1 -framerate " +
      std::to_string(fps) + " -video_size " + std::to_string(width) + "x" + std::to_string(height) + " -i " +
      std::getenv("DISPLAY") + " -t " + std::to_string(seconds + 1) +
      " -vf scale=-2:" + std::to_string(lines) + " -c:v libx264 -preset ultrafast -tune zerolatency -b:v " +
      std::to_string(bitrate) + " -minrate " + std::to_string(bitrate) + " -maxrate " +
      std::to_string(bitrate) + " -bufsize " + std::to_string(bitrate / fps) +
      " -x264-params nal-hrd=cbr -g 100000 -f null - 2>&1";
  const double cpu_before = children_cpu_seconds();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  const double cpu = children_cpu_seconds() - cpu_before;
  const std::size_t at = out.rfind("frame=");
  if (at == std::string::npos) return {};
  const long frames = std::strtol(out.c_str() + at + 6, nullptr, 10);
  if (frames <= 0) return {};
  return {frames / (fps * (seconds + 1)), cpu * 1000 / frames};
}

int main_bench(double seconds, const std::vector<std::uint32_t>& lines_wanted) {
  auto monitors = make_platform_capture_backend()->list_monitors();
  if (!monitors || monitors->empty()) {
    std::fprintf(stderr, "no monitor on $DISPLAY\n");
    return 1;
  }
  const MonitorSource monitor = monitors->front();
  const ScreenRect screen = monitor.rect;
  std::vector<std::uint32_t> targets = lines_wanted;
  if (targets.empty()) targets.push_back(screen.height);
  Animation animation;
  std::this_thread::sleep_for(300ms);
  // Measure only a screen that moves: two grabs a little apart must differ.
  const auto backend = make_platform_capture_backend();
  auto first = grab_frame(*backend, {false, monitor.id}, CaptureSettings::thumbnail(), 5s);
  std::this_thread::sleep_for(100ms);
  auto second = grab_frame(*backend, {false, monitor.id}, CaptureSettings::thumbnail(), 5s);
  if (!first || !second || first->bgra == second->bgra) {
    std::fprintf(stderr, "the pattern does not move on $DISPLAY; nothing to measure\n");
    return 1;
  }
  std::printf("screen %ux%u, %u hardware threads, %.0f s per target\n\n", screen.width, screen.height,
              std::thread::hardware_concurrency(), seconds);
  std::printf("%-6s %-10s %8s %8s %11s %9s %11s %9s %7s %7s %7s %8s %8s %8s %6s\n", "codec", "target",
              "cap/req", "enc/req", "cap+conv ms", "of frame", "encode ms", "of frame", "Mbit/s", "target",
              "ach/tgt", "CPU ms", "ffmpeg", "ff CPU", "load");
  for (CodecKind kind : {CodecKind::h264, CodecKind::av1}) {
    for (std::uint32_t lines : targets) {
      for (std::uint32_t fps : {30u, 60u}) {
        const Figures f = run_one(animation, monitor.id, kind, lines, fps, seconds);
        std::string ffmpeg = "-", ffmpeg_cpu = "-";
        if (kind == CodecKind::h264) {
          const FfmpegFigures ff = run_ffmpeg(screen.width, screen.height, lines, fps, seconds);
          char text[32];
          std::snprintf(text, sizeof text, "%.2f", ff.encoded_per_requested);
          ffmpeg = text;
          std::snprintf(text, sizeof text, "%.2f", ff.cpu_ms_per_frame);
          ffmpeg_cpu = text;
        }
        char target[32];
        std::snprintf(target, sizeof target, "%up%u", lines, fps);
        double load = 0;
        getloadavg(&load, 1);
        std::printf(
            "%-6s %-10s %8.2f %8.2f %11.2f %8.0f%% %11.2f %8.0f%% %7.2f %7.2f %7.2f %8.2f %8s %8s %6.2f\n",
            kind == CodecKind::h264 ? "H.264" : "AV1", target, f.captured_per_requested,
            f.encoded_per_requested, f.capture_ms, f.capture_share * 100, f.encode_ms, f.encode_share * 100,
            f.mbps, f.target_mbps, f.mbps / f.target_mbps, f.cpu_ms_per_frame, ffmpeg.c_str(),
            ffmpeg_cpu.c_str(), load);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

// A share with only its preview: the preview takes AV1 when the codec list has it (the page's
// bridge prefers it), else H.264; the list follows the software-AV1 setting of this process.
int preview_bench(double seconds, std::uint32_t lines, std::uint32_t fps) {
  auto monitors = make_platform_capture_backend()->list_monitors();
  if (!monitors || monitors->empty()) {
    std::fprintf(stderr, "no monitor on $DISPLAY\n");
    return 1;
  }
  const std::vector<CodecKind> codecs = native_codecs();
  const bool av1 = std::find(codecs.begin(), codecs.end(), CodecKind::av1) != codecs.end();
  const CodecKind kind = av1 ? CodecKind::av1 : CodecKind::h264;
  Animation animation;
  std::this_thread::sleep_for(300ms);
  const Figures f = run_one(animation, monitors->front().id, kind, lines, fps, seconds);
  double load = 0;
  getloadavg(&load, 1);
  std::printf("%-22s %-10s %-8s %8.2f %8.2f %8.2f %6.2f\n",
              software_av1_enabled() ? "KILU_SOFTWARE_AV1=1" : "(not set)",
              (std::to_string(lines) + "p" + std::to_string(fps)).c_str(), av1 ? "AV1" : "H.264",
              f.encoded_per_requested, f.cpu_ms_per_frame,
              f.cpu_ms_per_frame * f.encoded_per_requested * fps / 1000, load);
  return 0;
}

}  // namespace
}  // namespace kilu::capture

// capture_bench [seconds per target] [lines...]; without lines, the screen's own height.
// capture_bench --preview [seconds] [lines] [fps]: one row for a share with only its preview.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--preview") == 0) {
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const auto lines = static_cast<std::uint32_t>(argc > 3 ? std::atoi(argv[3]) : 1080);
    const auto fps = static_cast<std::uint32_t>(argc > 4 ? std::atoi(argv[4]) : 60);
    return kilu::capture::preview_bench(seconds > 0 ? seconds : 5.0, lines, fps);
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::vector<std::uint32_t> targets;
  for (int i = 2; i < argc; ++i) targets.push_back(static_cast<std::uint32_t>(std::atoi(argv[i])));
  return kilu::capture::main_bench(seconds > 0 ? seconds : 5.0, targets);
}
