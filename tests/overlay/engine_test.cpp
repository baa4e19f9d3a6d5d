// The overlay thread's logic on a scripted display: the hot key's swap, the room's selection, the
// dropped frames, editing mode with its menus, and the toolbar's hit test.
#include "overlay/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "overlay/fake_text.h"
#include "overlay/paint.h"

namespace kilu::overlay {
namespace {

namespace fs = std::filesystem;

struct FakeDisplay : OverlayDisplay {
  std::vector<std::string> calls;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;  // held by another client
  std::array<bool, 4> visible{};
  std::array<ScreenRect, 4> rects{};
  WindowId active = 0;
  bool answers_later = false;  // a window manager that has not yet taken a hand-back in
  std::map<std::uint32_t, GameWindowInfo> windows;
  bool input = false;           // the keyboard, taken by the backdrop until it is hidden
  bool pointer = false;         // grabbed for a panel's move
  std::vector<WindowId> given;  // the windows given the foreground, in order

  WindowId window(int index) const override { return 1000 + static_cast<WindowId>(index); }
  std::uint32_t own_pid() const override { return 1; }
  void present(int index, const Canvas& canvas, int x, int y, bool) override {
    visible[static_cast<std::size_t>(index)] = true;
    rects[static_cast<std::size_t>(index)] = {x, y, x + canvas.width(), y + canvas.height()};
  }
  void hide(int index) override {
    visible[static_cast<std::size_t>(index)] = false;
    if (index == kBackdropWindow) input = false;
  }
  bool shown(int index) const override { return visible[static_cast<std::size_t>(index)]; }
  ScreenRect window_rect(int index) const override { return rects[static_cast<std::size_t>(index)]; }
  void move(int, int, int) override {}
  void show_backdrop(const ScreenRect&) override { visible[2] = true; }
  bool grab_hotkey(std::uint32_t m, std::uint32_t k) override {
    calls.push_back("grab " + std::to_string(m) + "+" + std::to_string(k));
    return std::find(taken.begin(), taken.end(), std::pair{m, k}) == taken.end();
  }
  void ungrab_hotkey(std::uint32_t m, std::uint32_t k) override {
    calls.push_back("ungrab " + std::to_string(m) + "+" + std::to_string(k));
  }
  WindowId foreground() override { return active; }
  void give_foreground(WindowId window) override {
    given.push_back(window);
    if (!answers_later) active = window;
  }
  void take_keyboard(int) override { input = true; }
  void grab_pointer(int) override { pointer = true; }
  void release_pointer() override { pointer = false; }
  ScreenRect work_area_at(int, int) override { return {0, 0, 1920, 1080}; }
  std::optional<ScreenRect> client_rect(WindowId) override { return std::nullopt; }
  unsigned dpi(int) override { return 96; }
  bool click_through() const override { return false; }
  bool input_captured() override { return input; }
  void set_frame_timer(bool) override {}
  std::optional<GameWindowInfo> window_info(std::uint32_t window) override {
    auto it = windows.find(window);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> image_path(std::uint32_t) override { return "/games/cs2"; }
  bool unity_signature(const std::string&) override { return false; }
  bool loaded_graphics_module(std::uint32_t) override { return false; }
};

// The box of the pixels that differ between two canvases in their first `rows` rows, or none.
std::optional<ScreenRect> changed_box(const Canvas& a, const Canvas& b, int rows) {
  std::optional<ScreenRect> box;
  for (int y = 0; y < std::min({rows, a.height(), b.height()}); ++y) {
    for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
      if (a.bgra(x, y) == b.bgra(x, y)) continue;
      if (!box) box = ScreenRect{x, y, x + 1, y + 1};
      box = ScreenRect{std::min(box->left, x), std::min(box->top, y), std::max(box->right, x + 1),
                       std::max(box->bottom, y + 1)};
    }
  }
  return box;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : ctx(display, OverlayPage{}, text, dir / "overlay.json") {
    display.windows[7] = {50, true, false, "game"};
    display.active = 7;
    start_overlay(ctx);
  }
  ~EngineTest() override { fs::remove_all(dir); }
  void room(const std::string& code, std::vector<Source> sources) {
    Room r;
    r.code = code;
    r.sources = std::move(sources);
    apply_overlay_command(ctx, {command::SetRoom{r}, std::nullopt});
  }

  fs::path dir = fs::temp_directory_path() / ("kilu-engine-" + std::to_string(::getpid()));
  FakeDisplay display;
  testing::FakeTextRenderer text;
  OverlayContext ctx;
};

TEST_F(EngineTest, HotKeySwapRegistersTheNewKeyFirstAndATakenKeyChangesNothing) {
  EXPECT_TRUE(ctx.hotkey_ready);
  EXPECT_TRUE(fs::exists(dir / "overlay.json"));
  Config c = ctx.config;
  c.x = 300;  // only a position: the hot key is left alone
  apply_overlay_command(ctx, {command::Configure{c}, std::nullopt});
  EXPECT_EQ(display.calls, std::vector<std::string>{"grab 6+79"});
  c.key = 80;
  apply_overlay_command(ctx, {command::Configure{c}, std::nullopt});
  EXPECT_EQ(display.calls, (std::vector<std::string>{"grab 6+79", "grab 6+80", "ungrab 6+79"}));
  EXPECT_EQ(ctx.hotkey_id, 2);
  display.taken.push_back({6, 81});
  Config refused = c;
  refused.key = 81;
  auto [sender, receiver] = runtime::oneshot<OverlayReply>();
  apply_overlay_command(ctx, {command::Configure{refused}, std::move(sender)});
  auto answer = receiver.try_receive();
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->message(), "Esse atalho já está em uso. Escolha outro.");
  EXPECT_EQ(ctx.config.key, 80u);
  EXPECT_TRUE(ctx.hotkey_ready);
}

TEST_F(EngineTest, RoomSelectionFramesAndEditing) {
  room("KILU-ABC123", {Source{"a", "A"}, Source{"b", "B"}});
  EXPECT_EQ(ctx.config.selected, "a");
  EXPECT_TRUE(ctx.game_detected);
  EXPECT_FALSE(overlay_panels_visible(ctx));  // the main window has the focus
  apply_overlay_command(ctx, {command::MainFocus{false}, std::nullopt});
  EXPECT_TRUE(overlay_panels_visible(ctx));

  // A frame counts only for the selected source with the preview on.
  apply_overlay_command(ctx, {command::Frame{"a", PreviewFrame{1, 1, std::string(4, '\xff')}}, std::nullopt});
  EXPECT_FALSE(ctx.frame);
  ctx.config.preview = true;
  apply_overlay_command(ctx, {command::Frame{"b", PreviewFrame{1, 1, std::string(4, '\xff')}}, std::nullopt});
  EXPECT_FALSE(ctx.frame);
  const auto draws = ctx.draws;
  apply_overlay_command(ctx, {command::Frame{"a", PreviewFrame{1, 1, std::string(4, '\xff')}}, std::nullopt});
  EXPECT_TRUE(ctx.frame);
  EXPECT_EQ(ctx.draws, draws + 1);
  room("KILU-ABC123", {Source{"b", "B"}, Source{"a", "A"}});  // still there: kept
  EXPECT_TRUE(ctx.frame);
  room("KILU-ABC123", {Source{"c", "C"}});
  EXPECT_EQ(ctx.config.selected, "c");
  EXPECT_FALSE(ctx.frame);

  // Editing: Esc closes an open menu first, then leaves; the toolbar shows only while editing.
  on_overlay_hotkey(ctx);
  ASSERT_TRUE(ctx.editing);
  EXPECT_TRUE(display.visible[2] && display.visible[3]);
  ctx.open_menu = OpenMenu::quality;
  on_overlay_escape(ctx);
  EXPECT_TRUE(ctx.editing);
  EXPECT_EQ(ctx.open_menu, OpenMenu::none);
  on_overlay_escape(ctx);
  EXPECT_FALSE(ctx.editing);
  EXPECT_FALSE(display.visible[2] || display.visible[3]);

  // An empty room (a page reload) while editing leaves editing mode.
  on_overlay_hotkey(ctx);
  ASSERT_TRUE(ctx.editing);
  room("", {});
  EXPECT_FALSE(ctx.editing);
  EXPECT_FALSE(ctx.game_detected);
}

TEST_F(EngineTest, EveryStripButtonIsHitWhereItsHoverIsPainted) {
  room("KILU-ABC123", {Source{"a", "A"}});
  on_overlay_hotkey(ctx);
  ASSERT_TRUE(ctx.editing);
  for (int window : {kParticipantsWindow, kPinnedWindow}) {
    auto paint = [&](Hover hover) {
      const PaintState state{ctx.config, ctx.room, nullptr, true, hover};
      return window == kParticipantsWindow ? paint_participants_panel(state, 1, text)
                                           : paint_pinned_panel(state, 1, text);
    };
    const Canvas plain = paint({});
    ASSERT_EQ(display.window_rect(window).bottom - display.window_rect(window).top, plain.height());
    for (const Button button : strip_buttons(window)) {
      const auto box = changed_box(plain, paint({window, button, 0}), plain.height());
      ASSERT_TRUE(box) << window << " " << static_cast<int>(button);
      EXPECT_EQ(hit_test_panel(ctx.display, ctx.text, window, (box->left + box->right) / 2.0,
                               (box->top + box->bottom) / 2.0),
                button)
          << window << " " << static_cast<int>(button);
    }
  }
}

// While editing, the active window may read as none (a window manager that saw the keyboard go to
// the backdrop), as one of ours or as the game again: editing mode stays. Another window ends it.
TEST_F(EngineTest, EditingEndsOnlyWhenAnotherWindowBecomesActive) {
  room("KILU-ABC123", {});
  apply_overlay_command(ctx, {command::MainFocus{false}, std::nullopt});
  display.windows[8] = {60, true, false, "other"};
  on_overlay_hotkey(ctx);
  ASSERT_TRUE(ctx.editing);
  for (WindowId active : {WindowId{0}, display.window(kBackdropWindow), WindowId{7}, WindowId{0}}) {
    display.active = active;
    track_foreground(ctx);
    EXPECT_TRUE(ctx.editing) << active;
  }
  display.active = 8;
  track_foreground(ctx);
  EXPECT_FALSE(ctx.editing);
  EXPECT_FALSE(display.visible[kBackdropWindow] || display.visible[kToolbarWindow]);

  // The close request (Alt+F4) leaves editing mode and gives the game its foreground back.
  display.active = 7;
  track_foreground(ctx);
  on_overlay_close(ctx);
  EXPECT_FALSE(ctx.editing);
  on_overlay_hotkey(ctx);
  ASSERT_TRUE(ctx.editing);
  display.active = 0;
  on_overlay_close(ctx);
  EXPECT_FALSE(ctx.editing);
  EXPECT_EQ(display.active, 7u);
  EXPECT_TRUE(ctx.game_detected);

  // Leaving while the window manager still reports no active window: the game just given the
  // foreground back stays detected, so the panels do not blink off.
  on_overlay_hotkey(ctx);
  ASSERT_TRUE(ctx.editing);
  display.active = 0;
  display.answers_later = true;
  on_overlay_escape(ctx);
  EXPECT_FALSE(ctx.editing);
  EXPECT_TRUE(ctx.game_detected);
  EXPECT_EQ(ctx.tracked_game, 7u);
}

// Every way out of editing mode, taken with a menu open, a button lit and a panel being moved:
// none leaves any of it behind (a move left pending would carry a panel with the bare pointer at
// the next editing), each lets the pointer and the keyboard go, hides the backdrop and the toolbar
// and saves; only the user's own ways out give the window editing began over its foreground back.
TEST_F(EngineTest, EveryWayOutOfEditingCleansUpAndOnlyTheUsersGiveTheForegroundBack) {
  display.windows[8] = {60, true, false, "other"};
  Room in_room;
  in_room.code = "KILU-ABC123";
  in_room.controls.ready = true;  // the screen pill answers
  apply_overlay_command(ctx, {command::MainFocus{false}, std::nullopt});
  auto set_enabled = [&](bool on) {
    Config c = ctx.config;
    c.enabled = on;
    apply_overlay_command(ctx, {command::Configure{c}, std::nullopt});
  };
  // The panel strip's settings button of the participants panel, found by the hit test.
  auto settings_button = [&] {
    const double h =
        display.window_rect(kParticipantsWindow).bottom - display.window_rect(kParticipantsWindow).top;
    for (double x = 0; x < 400; x += 1) {
      if (hit_test_panel(ctx.display, ctx.text, kParticipantsWindow, x, h - 14) == Button::settings) return x;
    }
    return -1.0;
  };
  struct Way {
    const char* name;
    std::function<void()> leave;
    bool gives_back;
  };
  const Way ways[] = {
      {"the hot key", [&] { on_overlay_hotkey(ctx); }, true},
      {"Edit",
       [&] {
         apply_overlay_command(ctx, {command::Edit{}, std::nullopt});
       },
       true},
      {"Esc, twice with a menu open",
       [&] {
         on_overlay_escape(ctx);
         on_overlay_escape(ctx);
       },
       true},
      {"the close request", [&] { on_overlay_close(ctx); }, true},
      {"the finish button", [&] { on_overlay_button(ctx, 447, 8); }, true},
      {"the screen pill while not sharing", [&] { on_overlay_button(ctx, 10, 10); }, true},
      {"a panel's settings button",
       [&] {
         const double h =
             display.window_rect(kParticipantsWindow).bottom - display.window_rect(kParticipantsWindow).top;
         ASSERT_TRUE(on_panel_click(ctx, kParticipantsWindow, settings_button() + 2, h - 14));
       },
       true},
      {"a room without a code", [&] { room("", {}); }, true},
      {"another window",
       [&] {
         display.active = 8;
         track_foreground(ctx);
       },
       false},
      {"the overlay switched off",
       [&] {
         set_enabled(false);
         set_enabled(true);
       },
       false},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    apply_overlay_command(ctx, {command::SetRoom{in_room}, std::nullopt});
    display.active = 7;
    track_foreground(ctx);
    on_overlay_hotkey(ctx);
    ASSERT_TRUE(ctx.editing);
    const ScreenRect panel = display.window_rect(kParticipantsWindow);
    on_overlay_button_press(ctx, kParticipantsWindow, 5, 5, panel.left + 5, panel.top + 5);
    ASSERT_EQ(ctx.drag.window, kParticipantsWindow);
    ASSERT_TRUE(display.pointer);
    ctx.open_menu = OpenMenu::quality;
    ctx.hover = Hover{kToolbarWindow, Button::quality, 0};
    display.active = 0;  // the window manager saw the keyboard go to the backdrop
    display.given.clear();
    fs::remove(dir / "overlay.json");

    way.leave();
    EXPECT_FALSE(ctx.editing);
    EXPECT_EQ(ctx.open_menu, OpenMenu::none);
    EXPECT_EQ(ctx.hover.button, Button::none);
    EXPECT_EQ(ctx.drag.window, -1);
    EXPECT_FALSE(display.pointer);
    EXPECT_FALSE(display.input);
    EXPECT_FALSE(display.visible[kBackdropWindow] || display.visible[kToolbarWindow]);
    EXPECT_TRUE(fs::exists(dir / "overlay.json"));
    EXPECT_EQ(display.given, way.gives_back ? std::vector<WindowId>{7} : std::vector<WindowId>{});
  }
}

// Each button lights up under the mouse where the hit test finds it: the middle of what its
// hover changes hits that button, at every scale.
TEST(ToolbarHitTest, EveryButtonIsHitWhereItsHoverIsPainted) {
  testing::FakeTextRenderer text;
  Config config;
  Room room;
  room.controls.ready = true;  // the pills answer only to usable controls
  struct Target {
    OpenMenu menu;
    Button button;
    std::uint32_t value;
  };
  std::vector<Target> targets;
  for (const BarButton& entry : kBarButtons) targets.push_back({OpenMenu::none, entry.button, 0});
  for (const QualityRow& row : kQualityRows) {
    for (std::uint32_t value : row.values) {
      const std::uint32_t current = row.button == Button::fps ? room.controls.fps : room.controls.resolution;
      if (value != current) targets.push_back({OpenMenu::quality, row.button, value});  // current: no hover
    }
  }
  for (const PeopleMenuRow& row : kPeopleMenuRows) targets.push_back({OpenMenu::participants, row.button, 0});

  for (double s : {1.0, 1.5, 2.0}) {
    for (const Target& target : targets) {
      const Canvas plain = paint_overlay_toolbar({config, room, nullptr, true, {}, target.menu}, s, text);
      const Canvas lit = paint_overlay_toolbar(
          {config, room, nullptr, true, {kToolbarWindow, target.button, target.value}, target.menu}, s, text);
      // Under the bar a hovered bar button adds its tooltip; only the bar is compared for those.
      const int rows = target.menu == OpenMenu::none ? static_cast<int>(kToolbarBarHeight * s) : lit.height();
      const auto box = changed_box(plain, lit, rows);
      ASSERT_TRUE(box) << static_cast<int>(target.button) << " at " << s;
      const double x = (box->left + box->right) / 2.0 / s, y = (box->top + box->bottom) / 2.0 / s;
      EXPECT_EQ(hit_test_toolbar(x, y, room.controls, target.menu), (HitResult{target.button, target.value}))
          << static_cast<int>(target.button) << " value " << target.value << " at " << s;
    }
  }
}

TEST(PickMonitor, HoldingTheSmallestElseTheNearest) {
  const ScreenRect left{0, 0, 960, 1080}, right{960, 0, 1920, 1080}, whole{0, 0, 1920, 1080};
  struct Case {
    std::vector<ScreenRect> monitors;
    int x, y;
    std::optional<ScreenRect> picked;
  };
  const Case cases[] = {
      {{left, right}, 100, 100, left},
      {{left, right}, 960, 0, right},
      {{left, right}, 959, 1079, left},
      {{whole, left, right}, 1500, 10, right},  // overlapping: the smallest holding the point
      {{left, right}, 2500, 500, right},        // outside every monitor: the nearest
      {{left, right}, -40, -40, left},
      {{}, 10, 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_monitor(c.monitors, c.x, c.y), c.picked) << c.x << "," << c.y;
}

TEST(ToolbarHitTest, ButtonsAndMenus) {
  Controls usable;
  usable.ready = true;
  Controls busy = usable;
  busy.busy = true;
  struct Case {
    double x, y;
    const Controls* controls;
    OpenMenu menu;
    HitResult hit;
  };
  const Case cases[] = {
      {10, 10, &usable, OpenMenu::none, {Button::screen}},
      {10, 10, &busy, OpenMenu::none, {Button::none}},
      {180, 20, &busy, OpenMenu::none, {Button::quality}},
      {220, 20, &usable, OpenMenu::none, {Button::camera}},
      {350, 20, &busy, OpenMenu::none, {Button::people_menu}},
      {400, 47, &busy, OpenMenu::none, {Button::reset_positions}},
      {447, 8, &busy, OpenMenu::none, {Button::done}},
      {448, 8, &busy, OpenMenu::none, {Button::none}},
      {22 + 65 * 3, 130, &usable, OpenMenu::quality, {Button::resolution, 2160}},
      {22 + 65, 200, &usable, OpenMenu::quality, {Button::fps, 30}},
      {22, 130, &busy, OpenMenu::quality, {Button::none}},
      {300, 90, &busy, OpenMenu::participants, {Button::roster}},
      {300, 130, &busy, OpenMenu::participants, {Button::preview}},
      {300, 90, &busy, OpenMenu::none, {Button::none}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_test_toolbar(c.x, c.y, *c.controls, c.menu), c.hit) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace kilu::overlay
