// Capture to decode under Xvfb: our own pattern window captured as a window and as a monitor,
// encoded with the real encoders, decoded back with libavcodec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/avcodec_encoder.h"
#include "capture/broadcast.h"
#include "capture/encode_pipeline.h"
#include "capture/x11/x11_capture.h"
#include "capture/x11_fixtures.h"
#include "support/polling.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;
using testing::Decoder;
using testing::PatternWindow;
using testing::Picture;
using testing::shows_bars;

constexpr auto kPatience = 20s;

CaptureBackend& backend() {
  static const std::unique_ptr<CaptureBackend> instance = make_platform_capture_backend();
  return *instance;
}

std::vector<MonitorSource> monitors() {
  auto listed = backend().list_monitors();
  EXPECT_TRUE(listed) << (listed ? "" : listed.message());
  return listed ? *listed : std::vector<MonitorSource>{};
}

// Xvfb resets itself (atoms, root window) whenever its last client leaves; one connection held for
// the whole run keeps the server as the tests left it.
class KeepServerUp : public ::testing::Environment {
 public:
  void SetUp() override { connection_ = xcb_connect(nullptr, nullptr); }
  void TearDown() override { xcb_disconnect(connection_); }

 private:
  xcb_connection_t* connection_ = nullptr;
};
[[maybe_unused]] const auto* const kKeepServerUp = ::testing::AddGlobalTestEnvironment(
    new KeepServerUp);  // a loaded machine may be slow; conditions are waited for

// Whether an Annex B access unit holds an IDR slice (NAL unit type 5).
bool contains_idr(const std::vector<std::uint8_t>& unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

Result<std::unique_ptr<Broadcast>> start_broadcast(CaptureTarget target, VideoOptions options = {},
                                                   bool want_h264 = true, bool want_av1 = false) {
  auto broadcast = std::make_unique<Broadcast>(options);
  broadcast->set_codec_wanted(CodecKind::h264, want_h264);
  broadcast->set_codec_wanted(CodecKind::av1, want_av1);
  KILU_TRY(broadcast->start(backend(), {target, false}, open_video_encoder));
  return broadcast;
}

// A running broadcast with decoders for what it sends.
struct Running {
  std::unique_ptr<Broadcast> broadcast;
  Decoder h264{"h264"};
  Decoder av1{"libdav1d"};

  Running(CaptureTarget target, VideoOptions options, bool want_h264, bool want_av1) {
    auto started = start_broadcast(target, options, want_h264, want_av1);
    EXPECT_TRUE(started) << (started ? "" : started.message());
    if (started) broadcast = std::move(started).value();
  }
  Broadcast* operator->() const { return broadcast.get(); }

  std::optional<MediaPacket> next(Duration limit = kPatience) {
    return broadcast->video_queue()->receive_until(Clock::now() + limit);
  }

  // Decodes packets until a picture of `kind` satisfies `accept`.
  template <class F>
  std::optional<Picture> picture_where(CodecKind kind, F accept) {
    const Instant end = Clock::now() + kPatience;
    while (Clock::now() < end) {
      auto packet = next(end - Clock::now());
      if (!packet) return std::nullopt;
      Decoder& d = packet->kind == CodecKind::h264 ? h264 : av1;
      auto picture = d.decode(*packet->data);
      if (packet->kind == kind && picture && accept(*picture)) return picture;
    }
    return std::nullopt;
  }

  void drain() {
    while (broadcast->video_queue()->try_receive()) {
    }
  }
};

TEST(X11Capture, WindowIsCapturedEncodedAndDecodedInBothCodecs) {
  PatternWindow window(100, 80, 640, 360);
  Running b({true, window.id()}, {1080, 30, 2'000'000}, true, true);
  ASSERT_TRUE(b.broadcast);
  for (CodecKind kind : kVideoCodecs) {
    auto picture = b.picture_where(kind, [](const Picture&) { return true; });
    ASSERT_TRUE(picture) << codec_name(kind);
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 360);
    EXPECT_TRUE(shows_bars(*picture, 180, 640)) << codec_name(kind);
  }
  const EncoderStatsMap stats = b->encoder_stats();
  EXPECT_EQ(stats.at(CodecKind::h264).implementation, "libx264");
  EXPECT_EQ(stats.at(CodecKind::av1).implementation, "libaom-av1");
  EXPECT_GT(b->encoded_bytes(), 0u);
  EXPECT_GT(b->captured_frames(), 0u);
}

TEST(X11Capture, MonitorIsScaledToTheRequestedLines) {
  PatternWindow window(0, 0, 1920, 1080, true);
  const std::vector<MonitorSource> listed = monitors();
  ASSERT_EQ(listed.size(), 1u);
  const MonitorSource& m = listed.front();
  EXPECT_EQ(m.rect, (ScreenRect{0, 0, 1920, 1080}));
  Running b({false, m.id}, {720, 30, 3'000'000}, true, false);
  ASSERT_TRUE(b.broadcast);
  // The first picture may still show what other windows left behind on the screen; the bars
  // arrive with the next damage.
  auto picture = b.picture_where(
      CodecKind::h264, [](const Picture& p) { return p.width != 1280 || shows_bars(p, 100, 1280); });
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 720);
}

TEST(X11Capture, ForcedKeyframeDecodesAloneAndStillScreensAreRepeated) {
  PatternWindow window(0, 0, 320, 240);
  Running b({true, window.id()}, {1080, 30, 1'000'000}, true, true);
  ASSERT_TRUE(b.broadcast);
  auto first = b.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is_keyframe);

  // The screen stands still: frames keep coming as repeats of the last capture.
  ASSERT_TRUE(polling::until([&] { return b.next(1s).has_value() && b.next(1s).has_value(); }, kPatience));
  const std::uint64_t captured = b->captured_frames();
  int repeats = 0;
  while (repeats < 12) {
    auto packet = b.next();
    ASSERT_TRUE(packet);
    if (packet->kind == CodecKind::h264) {
      EXPECT_FALSE(contains_idr(*packet->data));  // keyframes come only on request
    }
    ++repeats;
  }
  EXPECT_LE(b->captured_frames(), captured + 2);  // no new captures of a still screen

  // A keyframe request is answered, in each codec, by a unit that a fresh decoder decodes on its
  // own.
  b.drain();
  b->keyframe().request();
  std::optional<MediaPacket> keys[2];
  ASSERT_TRUE(polling::until(
      [&] {
        auto packet = b.next(1s);
        if (packet && packet->is_keyframe) keys[static_cast<int>(packet->kind)] = std::move(packet);
        return keys[0].has_value() && keys[1].has_value();
      },
      kPatience));
  EXPECT_TRUE(contains_idr(*keys[0]->data));
  for (CodecKind kind : kVideoCodecs) {
    Decoder fresh(kind == CodecKind::h264 ? "h264" : "libdav1d");
    auto picture = fresh.decode(*keys[static_cast<int>(kind)]->data);
    ASSERT_TRUE(picture) << codec_name(kind);
    EXPECT_TRUE(shows_bars(*picture, 120, 320)) << codec_name(kind);
  }

  // Changing content is captured again.
  window.change();
  ASSERT_TRUE(polling::until([&] { return b->captured_frames() > captured + 2 || (window.change(), false); },
                             kPatience));
}

TEST(X11Capture, ResizeChangesTheEncodedSizeWithAKeyframe) {
  PatternWindow window(10, 10, 640, 360);
  Running b({true, window.id()}, {1080, 30, 2'000'000}, true, false);
  ASSERT_TRUE(b.broadcast);
  ASSERT_TRUE(b.picture_where(CodecKind::h264, [](const Picture& p) { return p.width == 640; }));
  window.resize(480, 272);
  bool keyframe_at_change = false;  // the first picture of the new size
  const Instant end = Clock::now() + kPatience;
  std::optional<Picture> resized;
  while (!resized && Clock::now() < end) {
    auto packet = b.next();
    ASSERT_TRUE(packet);
    auto picture = b.h264.decode(*packet->data);
    if (picture && picture->width == 480) {
      keyframe_at_change = packet->is_keyframe;
      resized = std::move(picture);
    }
  }
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->height, 272);
  EXPECT_TRUE(keyframe_at_change);
  EXPECT_TRUE(shows_bars(*resized, 136, 480));
}

TEST(X11Capture, MinimisedWindowPausesEncodingAndClosingEndsTheBroadcast) {
  PatternWindow window(50, 50, 320, 240);
  Running b({true, window.id()}, {1080, 30, 1'000'000}, true, false);
  ASSERT_TRUE(b.broadcast);
  ASSERT_TRUE(b.next());

  window.minimise();
  ASSERT_TRUE(polling::until([&] { return b->source_minimised(); }, kPatience));
  // Whatever pass was under way finishes; then nothing more comes.
  while (b.next(1s)) {
  }
  EXPECT_FALSE(b.next(2s));

  window.restore();
  ASSERT_TRUE(polling::until([&] { return !b->source_minimised(); }, kPatience));
  ASSERT_TRUE(b.next());
  EXPECT_FALSE(b->ended());

  window.destroy();
  ASSERT_TRUE(polling::until([&] { return b->ended() && b->capture_finished(); }, kPatience));
  EXPECT_TRUE(b->stop());
  EXPECT_FALSE(b->take_error());  // a closed window is an end, not an error
  // The encoder thread was joined after the capture thread: the queue is closed.
  b.drain();
  EXPECT_TRUE(b->video_queue()->closed());
}

TEST(X11Capture, StopFromOutsideEndsTheThreads) {
  PatternWindow window(0, 0, 200, 100);
  Running b({true, window.id()}, {1080, 60, 1'000'000}, true, false);
  ASSERT_TRUE(b.broadcast);
  ASSERT_TRUE(b.next());
  EXPECT_TRUE(b->stop());
  EXPECT_TRUE(b->ended());
  EXPECT_TRUE(b->video_queue()->closed());
}

TEST(X11Capture, ALostServerEndsTheBroadcastWithItsSentenceFirst) {
  testing::PrivateXServer server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  std::unique_ptr<Broadcast> b;
  {
    testing::DisplayOverride display(server.display());
    const std::vector<MonitorSource> listed = monitors();
    ASSERT_FALSE(listed.empty());
    auto started = start_broadcast({false, listed.front().id}, {480, 30, 1'000'000});
    ASSERT_TRUE(started) << started.message();
    b = std::move(started).value();
  }
  ASSERT_TRUE(b->video_queue()->receive_until(Clock::now() + kPatience));
  server.kill();
  ASSERT_TRUE(polling::until([&] { return b->ended(); }, kPatience));
  // Whoever sees the end finds the reason already there.
  EXPECT_EQ(b->take_error(), "Conexão com o servidor X perdida");
  EXPECT_FALSE(b->stop());
}

TEST(X11Capture, StartFailsForMissingTargetsAndUnsupportedSettings) {
  auto no_window = start_broadcast({true, 0x7FFFFF});
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.message(), "Janela indisponível");
  PatternWindow excluded(0, 0, 64, 64);
  excluded.mark_capture_excluded();
  auto refused_window = start_broadcast({true, excluded.id()});
  ASSERT_FALSE(refused_window);
  EXPECT_EQ(refused_window.message(), "Janela indisponível");
  auto no_monitor = start_broadcast({false, 1});
  ASSERT_FALSE(no_monitor);
  EXPECT_EQ(no_monitor.message(), "Monitor indisponível");

  CaptureSettings bordered;
  bordered.border = true;
  auto refused = grab_frame(backend(), {false, monitors().front().id}, bordered, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "Borda de captura não suportada");
}

TEST(X11Capture, CursorIsDrawnInOnlyWhenAskedFor) {
  PatternWindow bars(0, 0, 1920, 1080, true);
  const MonitorSource screen = monitors().front();
  // Xvfb keeps its pointer, the root window's cursor, in the middle of the screen.
  auto lit_near_centre = [&](bool cursor) {
    CaptureSettings settings = CaptureSettings::thumbnail();
    settings.cursor = cursor;
    auto picture = grab_frame(backend(), {false, screen.id}, settings, kPatience);
    EXPECT_TRUE(picture) << (picture ? "" : picture.message());
    if (!picture) return -1;
    int lit = 0;
    for (int y = 1080 / 2 - 24; y < 1080 / 2 + 24; ++y) {
      for (int x = 1920 / 2 * 7 / 8; x < 1920 / 2 * 9 / 8; ++x) {
        const std::uint8_t* px = &picture->bgra[(std::size_t(y) * 1920 + x) * 4];
        // Bars 3 and 4 meet at the centre: green (0,255,0) and magenta (255,0,255).
        const bool green = px[1] > 200 && px[0] < 50 && px[2] < 50;
        const bool magenta = px[1] < 50 && px[0] > 200 && px[2] > 200;
        if (!green && !magenta) ++lit;
      }
    }
    return lit;
  };
  EXPECT_EQ(lit_near_centre(false), 0);
  EXPECT_GT(lit_near_centre(true), 20);
}

TEST(X11Capture, ListsManagedWindowsWithTitleAndPlaceAndGrabsOneFrame) {
  PatternWindow window(120, 90, 320, 200);
  window.set_title("Relatório — março");
  PatternWindow excluded(0, 0, 64, 64);
  excluded.mark_capture_excluded();
  auto windows = backend().list_windows();
  ASSERT_TRUE(windows) << windows.message();
  const auto found = std::find_if(windows->begin(), windows->end(),
                                  [&](const WindowSource& w) { return w.id == window.id(); });
  ASSERT_NE(found, windows->end());
  EXPECT_EQ(found->title, "Relatório — março");
  EXPECT_EQ(found->rect, (ScreenRect{120, 90, 320, 200}));
  EXPECT_TRUE(std::none_of(windows->begin(), windows->end(),
                           [&](const WindowSource& w) { return w.id == excluded.id(); }));

  auto image = grab_frame(backend(), {true, window.id()}, CaptureSettings::thumbnail(), kPatience);
  ASSERT_TRUE(image) << image.message();
  EXPECT_EQ(image->width, 320u);
  EXPECT_EQ(image->height, 200u);
  for (int i = 0; i < 8; ++i) {  // BGRA in memory
    const std::uint8_t* px = &image->bgra[(100 * 320 + (320 * i / 8 + 20)) * 4];
    EXPECT_EQ(px[2] << 16 | px[1] << 8 | px[0], static_cast<int>(testing::kBars[i])) << "bar " << i;
  }

  window.minimise();
  auto none = grab_frame(backend(), {true, window.id()}, CaptureSettings::thumbnail(), 500ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "Captura indisponível");
}

// Titles are read up to 1 KiB: only a title cut there loses the character the cut split. A
// shorter title is listed as it is, so one that is not valid UTF-8 (a character cut short by its
// own program included) stays so and the picker leaves its window out.
TEST(X11Capture, OnlyATitleCutAtTheReadLimitIsTrimmedToWholeCharacters) {
  std::string accents = "a";
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";  // 1201 bytes, read to 1024: cut inside one
  const struct {
    std::string title;
    std::string listed;
  } cases[] = {
      {"Sala \xe2\x80", "Sala \xe2\x80"},  // ends in a character cut short
      {"Jogo \xc3", "Jogo \xc3"},
      {"\xe9t\xe9 \xf0\x9f", "\xe9t\xe9 \xf0\x9f"},  // ISO 8859-1 bytes, then a cut emoji
      {accents, accents.substr(0, 1023)},
      {std::string(1023, 'x') + "\xf0\x9f\x8e\xae", std::string(1023, 'x')},
      {std::string(1022, 'x') + "\xc3\xa9" + "y", std::string(1022, 'x') + "\xc3\xa9"},
      {std::string(2000, 'x'), std::string(1024, 'x')},
  };
  PatternWindow window(10, 10, 64, 64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 16) + " (" + std::to_string(c.title.size()) + " bytes)");
    window.set_title(c.title);
    auto windows = backend().list_windows();
    ASSERT_TRUE(windows) << windows.message();
    const auto found = std::find_if(windows->begin(), windows->end(),
                                    [&](const WindowSource& w) { return w.id == window.id(); });
    ASSERT_NE(found, windows->end());
    EXPECT_EQ(found->title, c.listed);
  }
}

// Voluntary context switches of this process's thread named `name`: how often it went to sleep.
std::optional<long> sleeps_of_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || thread_name != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return std::nullopt;
}

TEST(X11Capture, StillScreenCostsNothingWithTheCursorOnAndAMovedPointerIsCapturedAgain) {
  PatternWindow bars(0, 0, 1920, 1080, true);
  Running b({false, monitors().front().id}, {720, 30, 2'000'000}, true, false);
  ASSERT_TRUE(b.broadcast);
  ASSERT_TRUE(b.next());
  // Let the first captures settle, then watch the capture thread on a still screen and pointer.
  std::this_thread::sleep_for(500ms);
  const std::uint64_t captured = b->captured_frames();
  const auto before = sleeps_of_thread("kilu-capture");
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(1s);
  const auto after = sleeps_of_thread("kilu-capture");
  ASSERT_TRUE(after);
  EXPECT_LE(*after - *before, 2) << "the capture thread woke while nothing moved";
  EXPECT_EQ(b->captured_frames(), captured);

  // A pointer moved by an input device (XTest, as xdotool moves it) is drawn at its new place.
  ASSERT_EQ(std::system("xdotool mousemove 300 200"), 0);
  EXPECT_TRUE(polling::until([&] { return b->captured_frames() > captured; }, kPatience));
}

// Runs an xrandr command line on the test's display.
void xrandr(const std::string& arguments) {
  ASSERT_EQ(std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()), 0) << arguments;
}

TEST(X11Capture, MonitorResizedIsCapturedAtItsNewSizeAndMonitorRemovedEndsTheBroadcast) {
  PatternWindow bars(0, 0, 1920, 1080, true);
  Running b({false, monitors().front().id}, {1080, 30, 2'000'000}, true, false);
  ASSERT_TRUE(b.broadcast);
  ASSERT_TRUE(b.picture_where(CodecKind::h264, [](const Picture& p) { return p.width == 1920; }));

  // The output's mode goes down to 1280 x 720: the monitor shrinks, the screen stays.
  xrandr("--newmode kilu-720 74.25 1280 1390 1430 1650 720 725 730 750");
  xrandr("--addmode screen kilu-720");
  xrandr("--output screen --mode kilu-720");
  auto smaller = b.picture_where(CodecKind::h264, [](const Picture& p) { return p.width == 1280; });
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->height, 720);

  // The output is switched off: its monitor is gone, and so is the broadcast, without an error.
  std::system("xrandr --output screen --off >/dev/null 2>&1");  // also refuses a screen resize
  EXPECT_TRUE(polling::until([&] { return b->ended(); }, kPatience));
  EXPECT_FALSE(b->take_error());
  xrandr("--output screen --mode 1920x1080");
  EXPECT_EQ(monitors().front().rect, (ScreenRect{0, 0, 1920, 1080}));
}

// Run with the software-AV1 setting on (see CMakeLists.txt).
TEST(Encoders, MachineEncodesBothCodecsInSoftwareAndNamesEveryReason) {
  EXPECT_EQ(native_codecs(), (std::vector<CodecKind>{CodecKind::h264, CodecKind::av1}));
  // Sizes the hardware backends refuse still open in software; an odd size opens nowhere.
  EXPECT_TRUE(open_video_encoder({640, 360, 25, 1'000'000}, CodecKind::h264));
  auto odd = open_video_encoder({641, 360, 30, 1'000'000}, CodecKind::h264);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.message().rfind("Não há codificador de hardware disponível para video/H264. "
                                "h264_nvenc: Dimensões de transmissão inválidas; h264_vaapi: ",
                                0),
            0u)
      << odd.message();
  EXPECT_NE(odd.message().find("; libx264: "), std::string::npos);
  EXPECT_TRUE(hardware_dimensions_valid({7680, 4320, 60, 1}));
  for (EncoderConfig bad : {EncoderConfig{7682, 4320, 60, 1}, EncoderConfig{7680, 4321, 60, 1},
                            EncoderConfig{0, 720, 60, 1}, EncoderConfig{1280, 720, 25, 1}}) {
    EXPECT_FALSE(hardware_dimensions_valid(bad)) << bad.width << "x" << bad.height;
  }
}

}  // namespace
}  // namespace kilu::capture
