#include "overlay/paint.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "overlay/fake_text.h"
#include "overlay/png_fixture.h"

namespace kilu::overlay {
namespace {

using testing::FakeTextRenderer;
using testing::matches_fixture;
using Bgra = std::array<std::uint8_t, 4>;

// The stand-in font that also remembers every text it drew, with its box width.
class RecordingRenderer : public FakeTextRenderer {
 public:
  // Records each string and its box width before drawing it like the base class, so tests can see
  // which texts were drawn, in what order and how wide, as in the name cut to 360.
  std::vector<std::uint8_t> render_text(std::string_view text, int width, int height, int px) override {
    drawn.emplace_back(std::string(text), width);
    return FakeTextRenderer::render_text(text, width, height, px);
  }
  std::vector<std::pair<std::string, int>> drawn;
};

// A 32 x 32 avatar: four coloured quarters.
std::string avatar_base64() {
  // Raw RGBA, four bytes a pixel, row by row: 32 * 32 * 4 = 4096 bytes before base64.
  std::string rgba;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Red is high on the right half, green on the bottom half, blue where both or neither hold,
      // so each quarter gets its own colour.
      bool right = x >= 16, bottom = y >= 16;
      rgba += static_cast<char>(right ? 0xf0 : 0x30);
      rgba += static_cast<char>(bottom ? 0xc0 : 0x60);
      rgba += static_cast<char>(right == bottom ? 0xe0 : 0x40);
      rgba += static_cast<char>(0xff);
    }
  }
  return base64_encode(rgba);
}

// A frame of one colour with a white first column.
PreviewFrame frame(std::uint32_t width, std::uint32_t height) {
  // The only white pixels are in column 0, so a test can tell where the frame's left edge landed
  // and how far it was scaled.
  PreviewFrame f{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      bool edge = x == 0;
      f.rgba += edge ? std::string("\xff\xff\xff\xff", 4) : std::string("\xc8\x64\x32\xff", 4);
    }
  }
  return f;
}

Room sample_room() {
  Room room;
  room.code = "KILU-AB12CD";
  room.people = {
      {"p1", "Ana", avatar_base64(), true, false},
      {"p2", "élida", "", true, true},
      {"p3", std::string("Maximiliano Gonçalves de Albuquerque Neto"), "", false, false},
  };
  room.sources = {{"s1", "Tela da Ana"}, {"s2", "Jogo"}};
  room.controls = {true, true, false, 2160, 30, false, false, false};
  return room;
}

TEST(OverlayPaint, ScaleFollowsDpiWithinOneToThree) {
  struct Case {
    unsigned dpi;
    double scale;
  } cases[] = {{0, 1}, {72, 1}, {96, 1}, {120, 1.25}, {144, 1.5}, {288, 3}, {384, 3}};
  // A DPI of 0 or below 96 gives 1, 120 gives 120 / 96 = 1.25, and 384 would give 4 but stays at
  // 3.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(overlay_scale(c.dpi), c.scale) << c.dpi;
}

TEST(OverlayPaint, ParticipantsGeometryAtBothScales) {
  FakeTextRenderer text;  // 12 px: 7 pixels a character
  Config config;
  Room two;
  two.people = {{"a", "Ana", "", true, false}, {"b", "Bruno", "", false, false}};
  Config big = config;
  big.names = false;
  big.avatar_size = 40;
  Room marked;
  marked.people = {{"a", "Ana", "", true, true}, {"b", "Bia", "", false, false}};
  Config one = config;
  one.max_people = 1;

  // Case keeps references, so the configs and rooms it names are built above, before the array.
  struct Case {
    const char* what;
    const Config& config;
    const Room& room;
    double s;
    ParticipantsGeometry expected;
  } cases[] = {
      // pill of Ana: 20 + 22 + 7 + 14 = 63, wider than Bruno's 20 + 36 = 56
      {"two people", config, two, 1, {2, 105, 84, 108, 11, 17, 240, 140}},
      {"nobody", config, Room{}, 1, {0, 1, 42, 104, 11, 52, 240, 136}},
      // no names: a pill only for the marks, 20 + 35 DIP for both marks
      {"no names at 1.5", big, marked, 1.5, {2, 157, 150, 186, 17, 26, 360, 234}},
      {"limited by maxPeople", one, two, 1, {1, 105, 42, 104, 11, 36, 240, 136}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(participants_panel_size(c.config, c.room, c.s, text), c.expected) << c.what;
  }

  // Without names and marks there is no pill; a long name is held to 360 DIP.
  EXPECT_EQ(measure_participant_pill({"a", "Ana", "", false, false}, false, 1, text).width, 0);
  // Sixty characters are far wider than 360 DIP, so at scale 1.5 the text box is held to 360 * 1.5
  // = 540 and the pill adds 20 * 1.5 = 30.
  PillSize long_name =
      measure_participant_pill({"a", std::string(60, 'x'), "", false, false}, true, 1.5, text);
  EXPECT_EQ(long_name.text_w, 540);
  EXPECT_EQ(long_name.width, 30 + 540);
}

TEST(OverlayPaint, OpacityIsCappedAt230AndInitialsKeepTheirCase) {
  RecordingRenderer text;
  Room room;
  room.people = {{"a", "élida", "", false, false}};
  // Only 255 is above the cap and becomes 230; 140 and 200 pass through unchanged.
  for (auto [opacity, alpha] : {std::pair{255, 230}, {140, 140}, {200, 200}}) {
    Config config;
    config.opacity = static_cast<std::uint8_t>(opacity);
    Canvas canvas = paint_participants_panel({config, room, nullptr}, 1, text);
    // Inside the avatar disc, away from the initial.
    EXPECT_EQ(canvas.bgra(6, 16)[3], alpha) << opacity;
  }
  // The initial of "élida" is its whole first character, a two-byte UTF-8 sequence, and stays
  // lower case.
  ASSERT_FALSE(text.drawn.empty());
  EXPECT_EQ(text.drawn[0].first, "é");
}

TEST(OverlayPaint, LongNamesAreCutInsideTheirPill) {
  RecordingRenderer text;
  Config config;
  Room room;
  room.people = {{"a", std::string(60, 'W'), "", true, false}};
  Canvas canvas = paint_participants_panel({config, room, nullptr}, 1, text);
  ASSERT_EQ(text.drawn.size(), 2u);  // the initial, then the name
  EXPECT_EQ(text.drawn[1].second, 360);
  // 32 + 8 + (20 + 360 + 7 + 14) + 2
  EXPECT_EQ(canvas.width(), 443);
}

TEST(OverlayPaint, PinnedFramesFitBelowTheHeader) {
  FakeTextRenderer text;
  Config config;
  config.preview = true;
  config.selected = "s1";
  config.opacity = 255;
  Room room = sample_room();
  // The frame's bytes c8 64 32 are RGBA; on the canvas they are BGRA, premultiplied by 230 because
  // opacity 255 is capped there. White becomes 230 in all four bytes.
  const Bgra inner = {0x32 * 230 / 255, 0x64 * 230 / 255, 0xc8 * 230 / 255, 230};
  const Bgra edge = {230, 230, 230, 230};

  // A 16:9 frame scaled to the panel's 320 columns is 384 -> 320 wide and 216 -> 180 tall, filling
  // rows 28 to 207 below the header.
  PreviewFrame wide = frame(384, 216);
  Canvas full = paint_pinned_panel({config, room, &wide}, 1, text);
  ASSERT_EQ(full.width(), 320);
  ASSERT_EQ(full.height(), 208);
  EXPECT_EQ(full.bgra(0, 100), edge);  // the frame spans the whole width
  EXPECT_EQ(full.bgra(319, 100), inner);
  EXPECT_EQ(full.bgra(160, 28), inner);  // and the 180 rows below the header
  EXPECT_NE(full.bgra(160, 27), inner);

  // A tall frame is limited by the 180 rows instead: 100 * 180 / 216 = 83 columns, centred from
  // (320 - 83) / 2 = 118 to 200.
  PreviewFrame tall = frame(100, 216);
  Canvas narrow = paint_pinned_panel({config, room, &tall}, 1, text);
  // 83 x 180 in the middle: columns 118 to 200, the background on both sides.
  EXPECT_EQ(narrow.bgra(118, 100), edge);
  EXPECT_EQ(narrow.bgra(119, 100), inner);
  EXPECT_EQ(narrow.bgra(200, 100), inner);
  const Bgra background = narrow.bgra(117, 100);
  // The background keeps its own alpha of 245, scaled by the same 230 / 255 opacity.
  EXPECT_EQ(background[3], 245 * 230 / 255);
  EXPECT_EQ(narrow.bgra(201, 100), background);
  EXPECT_EQ(narrow.bgra(160, 28), inner);
  EXPECT_EQ(narrow.bgra(160, 207), inner);
}

TEST(OverlayPaint, ToolbarSizeFollowsScaleMenusAndTooltip) {
  FakeTextRenderer text;
  Config config;
  Room room;
  room.controls.ready = true;
  struct Case {
    double s;
    OpenMenu menu;
    Hover hover;
    // Width scales with s (456, 684, 1368). Height grows only for a menu or for the tooltip of a
    // toolbar button: hovering a menu item or another window's button adds nothing.
    int width, height;
  } cases[] = {
      {1, OpenMenu::none, {}, 456, 56},
      {1, OpenMenu::none, {kToolbarWindow, Button::reset_positions, 0}, 456, 86},
      {1, OpenMenu::none, {kToolbarWindow, Button::fps, 60}, 456, 56},  // a menu item has no tooltip
      {1, OpenMenu::none, {kParticipantsWindow, Button::reset_positions, 0}, 456, 56},
      {1, OpenMenu::quality, {kToolbarWindow, Button::quality, 0}, 456, 242},
      {1, OpenMenu::participants, {}, 456, 180},
      {1.5, OpenMenu::none, {}, 684, 84},
      {1.5, OpenMenu::none, {kToolbarWindow, Button::done, 0}, 684, 129},
      {1.5, OpenMenu::quality, {}, 684, 363},
      {3, OpenMenu::participants, {}, 1368, 540},
  };
  for (const auto& c : cases) {
    Canvas canvas = paint_overlay_toolbar({config, room, nullptr, true, c.hover, c.menu}, c.s, text);
    EXPECT_EQ(canvas.width(), c.width) << c.s;
    EXPECT_EQ(canvas.height(), c.height) << c.s << " menu " << static_cast<int>(c.menu);
  }
  EXPECT_EQ(resolution_label(2160), "4K");
  EXPECT_EQ(resolution_label(720), "720p");
}

TEST(OverlayPaint, PanelsArePlacedInsideTheWorkArea) {
  const ScreenRect screen{0, 0, 1920, 1040};
  auto work_area = [&](int, int) { return screen; };
  Config config;  // preview_y -1: near the bottom
  // place_pinned_panel writes the chosen position back into config, which the checks below rely
  // on.
  EXPECT_EQ(place_pinned_panel(config, 320, 208, 1, work_area), (ScreenPoint{24, 776}));
  EXPECT_EQ(config.preview_y, 776);  // 1040 - 208 - 32 - 24

  config.preview_x = 5000;
  config.preview_y = -300;
  // At scale 1.5 the panel is 480 x 312: x 5000 is pulled back to 1920 - 480 = 1440 and y -300 up
  // to the top edge.
  EXPECT_EQ(place_pinned_panel(config, 480, 312, 1.5, work_area), (ScreenPoint{1440, 0}));
  EXPECT_EQ(config.preview_x, 1440);
  EXPECT_EQ(config.preview_y, 0);

  // A work area smaller than the panel keeps it at the area's top left.
  const ScreenRect small{100, 50, 300, 200};
  config.preview_x = 0;
  EXPECT_EQ(place_pinned_panel(config, 320, 208, 1, [&](int, int) { return small; }), (ScreenPoint{100, 50}));

  // The toolbar is centred, (1920 - 456) / 2 = 732, and sits 16 DIP below the top.
  EXPECT_EQ(place_overlay_toolbar(screen, 456, 1), (ScreenPoint{732, 16}));
  // On an area starting at 1920: (1920 - 684) / 2 = 618 from its left, and 16 * 1.5 = 24 down.
  EXPECT_EQ(place_overlay_toolbar({1920, 0, 3840, 1080}, 684, 1.5), (ScreenPoint{1920 + 618, 24}));
  // An area 390 wide cannot centre a 456-wide toolbar, so it sits at the area's left, 20 + 16 = 36
  // down.
  EXPECT_EQ(place_overlay_toolbar({10, 20, 400, 300}, 456, 1), (ScreenPoint{10, 36}));
}

// The painted panels, compared with their fixtures.
TEST(OverlayPaintFixtures, ParticipantsPanel) {
  FakeTextRenderer text;
  Config config;
  config.opacity = 255;
  Room room = sample_room();
  // Fixture names end in the scale, s1 for 1 and s1_5 for 1.5; the editing cases pass true and a
  // hovered button.
  EXPECT_TRUE(matches_fixture(paint_participants_panel({config, room, nullptr}, 1, text), "participants_s1"));

  config.avatar_size = 24;
  EXPECT_TRUE(matches_fixture(
      paint_participants_panel({config, room, nullptr, true, {kParticipantsWindow, Button::settings, 0}}, 1.5,
                               text),
      "participants_editing_s1_5"));

  Config plain;
  EXPECT_TRUE(matches_fixture(paint_participants_panel({plain, Room{}, nullptr, true}, 1, text),
                              "participants_editing_empty_s1"));
}

TEST(OverlayPaintFixtures, PinnedPanel) {
  FakeTextRenderer text;
  Config config;
  config.preview = true;
  config.selected = "s2";
  config.opacity = 230;
  Room room = sample_room();
  PreviewFrame tall = frame(100, 216);
  EXPECT_TRUE(matches_fixture(
      paint_pinned_panel({config, room, &tall, true, {kPinnedWindow, Button::next_source, 0}}, 1, text),
      "pinned_editing_s1"));
  // With no frame the pinned panel is painted as waiting; with preview off, as off.
  EXPECT_TRUE(matches_fixture(paint_pinned_panel({config, room, nullptr}, 1, text), "pinned_waiting_s1"));
  config.preview = false;
  EXPECT_TRUE(matches_fixture(paint_pinned_panel({config, room, nullptr, true}, 1, text), "pinned_off_s1"));
}

TEST(OverlayPaintFixtures, Toolbar) {
  FakeTextRenderer text;
  Config config;
  Room room = sample_room();
  EXPECT_TRUE(matches_fixture(
      paint_overlay_toolbar(
          {config, room, nullptr, true, {kToolbarWindow, Button::resolution, 1440}, OpenMenu::quality}, 1,
          text),
      "toolbar_quality_s1"));
  config.preview = false;
  EXPECT_TRUE(matches_fixture(
      paint_overlay_toolbar(
          {config, room, nullptr, true, {kToolbarWindow, Button::preview, 0}, OpenMenu::participants}, 1,
          text),
      "toolbar_participants_s1"));
  // Busy and camera change the toolbar's buttons, painted here at 1.5 with the tooltip of Done.
  room.controls.busy = true;
  room.controls.camera = true;
  EXPECT_TRUE(matches_fixture(
      paint_overlay_toolbar({config, room, nullptr, true, {kToolbarWindow, Button::done, 0}}, 1.5, text),
      "toolbar_tooltip_s1_5"));
}

}  // namespace
}  // namespace kilu::overlay
