// PNG data URLs, thumbnail pictures, window icons and the audio-application list.
#include <gtest/gtest.h>

#include "base/json.h"
#include "capture/audio/audio_apps.h"
#include "capture/picker/png_data_url.h"
#include "capture/picker/thumbnail.h"
#include "capture/picker/thumbnail_image.h"
#include "capture/picker/window_icon.h"
#include "capture/picker/x11_window_info.h"

namespace kilu::capture {
namespace {

// Appends the same four bytes w*h times with no row padding, so the result is exactly w*h*4 bytes
// long; the encode_png cases start from that exact length and then add or remove bytes.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> pixel) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < w * h; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
  return bytes;
}

// The one window-type rule of the picker and the audio list, on _NET_WM_WINDOW_TYPE's atoms.
TEST(WindowType, OnlyNormalAndDialogWindowsOrUntypedOnesAreApplications) {
  // Only normal and dialog are handed to application_window_type, so the other five values, and 0
  // below, stand for any atom equal to neither of them.
  constexpr std::uint32_t normal = 301, dialog = 302, utility = 303, toolbar = 304, dock = 305, menu = 306,
                          splash = 307;
  using Types = std::vector<std::uint32_t>;
  const struct {
    Types types;
    bool application;
  } cases[] = {
      {{}, true},  // no type: an ordinary window
      {{normal}, true},   {{dialog}, true},           {{dialog, normal}, true},  // the first type decides
      {{utility}, false}, {{toolbar}, false},         {{dock}, false},          {{menu}, false},
      {{splash}, false},  {{utility, normal}, false},  // a helper window that names NORMAL as its fallback
      {{0}, false},                                    // an atom of no known type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.types));
    // The expectations fix the rule: an empty list counts as an application, and otherwise only
    // the first atom is compared, so {dialog, normal} passes while {utility, normal} fails despite
    // naming NORMAL second.
    EXPECT_EQ(application_window_type(c.types, normal, dialog), c.application);
  }
}

TEST(EncodePng, AcceptsOnlyThumbnailSizesAndExactLengths) {
  struct Case {
    std::uint32_t w, h;
    std::ptrdiff_t extra;
    bool ok;
  };
  // 256x144 is the largest size accepted, and one pixel more in either direction is refused. A
  // zero side is refused. For 4x4 the exact length is 64 bytes, so 65 and 63 are both refused.
  for (auto c : std::vector<Case>{{256, 144, 0, true},
                                  {1, 1, 0, true},
                                  {257, 1, 0, false},
                                  {1, 145, 0, false},
                                  {0, 10, 0, false},
                                  {4, 4, 1, false},
                                  {4, 4, -1, false}}) {
    auto bytes = solid(c.w, c.h, {1, 2, 3, 4});
    // The size goes through ptrdiff_t so that a negative extra shrinks the buffer, for example 64
    // + (-1) = 63 bytes for the 4x4 case.
    bytes.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(bytes.size()) + c.extra));
    EXPECT_EQ(encode_png(c.w, c.h, bytes).has_value(), c.ok) << c.w << "x" << c.h << " " << c.extra;
  }
}

TEST(EncodePng, RoundTripsThePixelsAsADataUrl) {
  std::vector<std::uint8_t> pixels;
  // Six pixels with distinct red and blue values and a half alpha of 128, so the round trip shows
  // that channel order and non-opaque alpha come back unchanged.
  for (int i = 0; i < 3 * 2; ++i)
    pixels.insert(pixels.end(), {std::uint8_t(i * 40), 7, std::uint8_t(255 - i), 128});
  auto url = encode_png(3, 2, pixels);
  ASSERT_TRUE(url);
  // Checks the data URL's media type and the start of its base64 payload; the decode below checks
  // the pixels.
  EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBORw0KGgo"));
  auto image = decode_png_data_url(*url);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->rgba, pixels);
}

TEST(Thumbnail, SizesFitTheBoxWithoutEnlarging) {
  struct Case {
    std::uint32_t w, h;
    ThumbnailSize out;
  };
  // The expected sizes fit a 256x144 box, keep the aspect ratio and never enlarge, and every side
  // comes out even: 300x100 gives 100*256/300 = 85.3, listed as 84. 3x3 becomes 2x2 and 101x77
  // becomes 100x76 with no shrinking needed. 5000x10 keeps a height of 2 rather than 0.
  for (auto c : std::vector<Case>{{1920, 1080, {256, 144}},
                                  {1000, 1000, {144, 144}},
                                  {300, 100, {256, 84}},
                                  {100, 50, {100, 50}},
                                  {3, 3, {2, 2}},
                                  {101, 77, {100, 76}},
                                  {5000, 10, {256, 2}}}) {
    EXPECT_EQ(thumbnail_size(c.w, c.h), c.out) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, ShrinksABgraFrameIntoAnOpaquePng) {
  // Left half red, right half blue, in BGRA with a transparent alpha.
  const std::uint32_t w = 640, h = 360;
  std::vector<std::uint8_t> frame;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (x < w / 2) {
        // In BGRA byte order, {0,0,255,0} is red and {255,0,0,0} below is blue, both with alpha 0.
        frame.insert(frame.end(), {0, 0, 255, 0});
      } else {
        frame.insert(frame.end(), {255, 0, 0, 0});
      }
    }
  }
  // The stride is w*4, so rows are tightly packed. 640x360 is 16:9 and scales exactly to 256x144.
  auto url = thumbnail_from_bgra(w, h, static_cast<int>(w * 4), frame.data());
  ASSERT_TRUE(url);
  auto image = decode_png_data_url(*url);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 256u);
  ASSERT_EQ(image->height, 144u);
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &image->rgba[(y * image->width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Allows ±3 per channel for resampling blur. The sample points x=10 and x=245 lie far from the
  // colour seam at x=128.
  const auto near = [](std::array<int, 4> a, std::array<int, 4> b) {
    for (int i = 0; i < 4; ++i) {
      if (std::abs(a[i] - b[i]) > 3) return false;
    }
    return true;
  };
  // Expected alpha is 255 although every source alpha is 0, so the thumbnail is written opaque and
  // the bytes are reordered from BGRA to RGBA.
  EXPECT_TRUE(near(at(10, 70), {255, 0, 0, 255}));
  EXPECT_TRUE(near(at(245, 70), {0, 0, 255, 255}));
  // The buffer holds far more than 1*100*4 bytes, so this refusal comes from the 1x100 dimensions,
  // not from short data.
  EXPECT_FALSE(thumbnail_from_bgra(1, 100, 4, frame.data()));
}

TEST(WindowIcon, PicksTheSmallestIconOfAtLeast32AndScalesIt) {
  std::vector<std::uint32_t> data;
  // Appends one entry in _NET_WM_ICON layout: width, then height, then width*height ARGB words.
  auto add = [&](std::uint32_t w, std::uint32_t h, std::uint32_t argb) {
    data.push_back(w);
    data.push_back(h);
    data.insert(data.end(), std::size_t{w} * h, argb);
  };
  add(16, 16, 0xFF00FF00);
  add(64, 64, 0xFFFF0000);
  add(48, 48, 0x800000FF);
  // Of 16, 64 and 48, the 48x48 icon is the smallest at least 32 wide, and it is scaled down to
  // 32x32. Its ARGB 0x800000FF comes out as RGBA {0,0,255,0x80}, with the alpha passed through.
  auto icon = icon_rgba_from_net_wm_icon(data);
  ASSERT_TRUE(icon);
  // 32*32 pixels at 4 bytes each make 4096 bytes.
  ASSERT_EQ(icon->size(), 32u * 32 * 4);
  EXPECT_EQ((std::vector<std::uint8_t>(icon->begin(), icon->begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 255, 0x80}));

  // Only small icons: the largest is enlarged.
  data.clear();
  add(16, 16, 0xFF00FF00);
  add(24, 24, 0xFF102030);
  // Both icons are under 32, so the 24x24 one is taken and enlarged. ARGB 0xFF102030 becomes RGBA
  // {0x10,0x20,0x30,0xFF}.
  icon = icon_rgba_from_net_wm_icon(data);
  ASSERT_TRUE(icon);
  EXPECT_EQ((std::vector<std::uint8_t>(icon->begin(), icon->begin() + 4)),
            (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0xFF}));

  // Hostile data: sizes beyond what is there, or nothing at all.
  EXPECT_FALSE(icon_rgba_from_net_wm_icon(std::vector<std::uint32_t>{0xFFFFFFFF, 0xFFFFFFFF, 1, 2}));
  // A lone width with no height, and an empty property, give nothing, like the entry above that
  // declares far more pixels than follow it.
  EXPECT_FALSE(icon_rgba_from_net_wm_icon(std::vector<std::uint32_t>{32}));
  EXPECT_FALSE(icon_rgba_from_net_wm_icon(std::vector<std::uint32_t>{}));
}

// A capture backend whose captures hand their sink one grey frame at once, or fail to start.
class FakeCaptureBackend final : public CaptureBackend {
 public:
  // Returned by probe_borderless_capture. The GivesNothing test clears it to show that no start is
  // tried.
  bool borderless = true;
  bool start_fails = false;
  // One window, id 7, with a 300x100 rectangle. Only window ids in this list can be grabbed.
  std::vector<WindowSource> windows{{7, "janela", {0, 0, 300, 100}}};
  // Counts calls to start, so tests can tell a refusal before start from a failed start.
  int starts = 0;

  bool probe_borderless_capture() override { return borderless; }
  Result<std::vector<MonitorSource>> list_monitors() override { return std::vector<MonitorSource>{}; }
  Result<std::vector<WindowSource>> list_windows() override { return windows; }
  Result<std::unique_ptr<Capturer>> start(CaptureTarget target, const CaptureSettings& settings,
                                          std::unique_ptr<FrameSink> sink) override {
    ++starts;
    // Thumbnail captures must ask for the cursor to be left out, explicitly false rather than
    // unset.
    EXPECT_EQ(settings.cursor, std::optional<bool>(false));
    if (start_fails) return Error("Captura indisponível");
    // A window target gets the 300x100 size of its listed rectangle and any monitor gets
    // 1920x1080, in mid-grey 0x80 bytes.
    const std::uint32_t w = target.is_window ? 300 : 1920, h = target.is_window ? 100 : 1080;
    std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4, 0x80);
    DesktopFrame frame{w, h, static_cast<int>(w * 4), pixels.data()};
    const auto admission = sink->admit(FrameMeta{w, h, {}, std::nullopt});
    // Pixels are handed over only when the sink's admit answers grab, the same admit-then-deliver
    // order the broadcast fixture uses.
    if (admission.action == FrameAction::grab) {
      EXPECT_TRUE(sink->deliver(admission, frame).ok());
    }
    // The returned capturer is already finished, stops successfully and is never minimised.
    return std::unique_ptr<Capturer>(std::make_unique<Stopped>());
  }

 private:
  struct Stopped final : Capturer {
    Status stop() override { return ok_status(); }
    bool finished() const override { return true; }
    bool minimised() const override { return false; }
  };
};

TEST(Thumbnail, GrabsOneFrameOfAListedWindowOrAMonitor) {
  FakeCaptureBackend backend;
  // A window target for id 7, which is listed. 300x100 shrinks to 256x84, matching the
  // thumbnail_size case.
  auto image = decode_png_data_url(grab_thumbnail_blocking(backend, {true, 7}).value_or(""));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 84u);
  // A monitor with id 1 is grabbed although list_monitors is empty, so only window targets are
  // checked against a listing. 1920x1080 gives 256x144.
  image = decode_png_data_url(grab_thumbnail_blocking(backend, {false, 1}).value_or(""));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 144u);
  EXPECT_EQ(backend.starts, 2);
}

TEST(Thumbnail, GivesNothingForUnlistedWindowsBorderedCapturesAndFailedStarts) {
  FakeCaptureBackend backend;
  EXPECT_FALSE(grab_thumbnail_blocking(backend, {true, 8}));
  backend.borderless = false;
  EXPECT_FALSE(grab_thumbnail_blocking(backend, {false, 1}));
  // Neither the unlisted window 8 nor a capture without borderless support reached start.
  EXPECT_EQ(backend.starts, 0);
  backend.borderless = true;
  backend.start_fails = true;
  // Here start is called and fails, and the failure also gives no thumbnail.
  EXPECT_FALSE(grab_thumbnail_blocking(backend, {false, 1}));
}

using audio::AudioApp;
using audio::build_audio_apps;

TEST(AudioApps, ListsPlayersExclusionsWindowOwnersAndDiscordInOrder) {
  const std::vector<audio::ProcessEntry> snapshot{
      {"player.exe", 10, 1}, {"quiet.exe", 11, 1}, {"zed.exe", 12, 1}, {"discordptb.exe", 13, 1}};
  const auto apps =
      build_audio_apps(snapshot, {10, 12, 13}, {"zed.exe", "gone.exe"}, {"game.exe", "x.exe.exe"});
  // discord.exe is listed although no such process runs, and discordptb.exe also gets the name
  // Discord. Both are excluded and automatic. Names drop one trailing ".exe", so x.exe.exe becomes
  // x.
  const std::vector<AudioApp> expected{
      {"discord.exe", "Discord", true, true}, {"discordptb.exe", "Discord", true, true},
      {"game.exe", "game", false, false},     {"gone.exe", "gone", true, false},
      {"player.exe", "player", false, false}, {"x.exe.exe", "x", false, false},
      {"zed.exe", "zed", true, false},
  };
  EXPECT_EQ(apps, expected);
  // The JSON keys come out in the order id, name, excluded, automatic.
  EXPECT_EQ(dump_json(audio::to_json(apps[0])),
            R"({"id":"discord.exe","name":"Discord","excluded":true,"automatic":true})");
  // An id that is only the suffix gets an empty display name.
  EXPECT_EQ(audio::next_audio_app(".exe", {}).name, "");
  // A name that is a prefix of another sorts first.
  const auto prefixed = build_audio_apps({}, {}, {}, {"abc.exe", "ab.exe"});
  // Index 0 holds discord.exe, which appears even when every input is empty.
  EXPECT_EQ(prefixed[1].id, "ab.exe");
  EXPECT_EQ(prefixed[2].id, "abc.exe");
}

TEST(AudioApps, FailuresOfTheSourcesAreTheListsError) {
  audio::AudioAppSources sources;
  sources.snapshot = []() -> Result<std::vector<audio::ProcessEntry>> {
    return std::vector<audio::ProcessEntry>{};
  };
  sources.playing = []() -> Result<std::set<std::uint32_t>> { return Error("Connection refused"); };
  sources.exclusions = []() -> Result<audio::ExclusionSet> { return audio::ExclusionSet{}; };
  sources.window_exe_names = [] { return std::vector<std::string>{}; };
  auto list = audio::list_audio_apps_blocking(sources);
  ASSERT_FALSE(list.ok());
  // A failure of the playing source reaches the caller with its own text unchanged.
  EXPECT_EQ(list.message(), "Connection refused");
  sources.playing = []() -> Result<std::set<std::uint32_t>> { return std::set<std::uint32_t>{}; };
  sources.exclusions = []() -> Result<audio::ExclusionSet> { return Error("broken"); };
  list = audio::list_audio_apps_blocking(sources);
  ASSERT_FALSE(list.ok());
  // A failure of the exclusions source is reported with a fixed message, not its own text
  // "broken".
  EXPECT_EQ(list.message(), "Preferências indisponíveis");
  sources.exclusions = []() -> Result<audio::ExclusionSet> { return audio::ExclusionSet{}; };
  list = audio::list_audio_apps_blocking(sources);
  ASSERT_TRUE(list.ok());
  // With every source succeeding but empty, the list still holds the Discord entry.
  EXPECT_EQ(*list, (std::vector<AudioApp>{{"discord.exe", "Discord", true, true}}));
}

}  // namespace
}  // namespace kilu::capture
