// Where things are in the overlay's windows: the window indexes, the buttons of editing mode and
// the toolbar's geometry. Painting draws each button where this says and hit-testing finds it
// there, so the two cannot drift apart. Lengths are device-independent pixels (DIP). Below them,
// the layout (layout.cpp): where the windows go on the screen, drawing them there, and what lies
// under a point of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "overlay/records.h"
#include "overlay/text.h"

namespace kilu::overlay {

class OverlayDisplay;  // the window system (display.h)

// A window of the window system; 0: none.
using WindowId = std::uint32_t;

// A rectangle in physical screen pixels.
struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  int x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Window indexes of the overlay.
inline constexpr int kParticipantsWindow = 0;
inline constexpr int kPinnedWindow = 1;
inline constexpr int kBackdropWindow = 2;
inline constexpr int kToolbarWindow = 3;
inline constexpr int kWindowCount = 4;

// Every button of editing mode: the toolbar's bar and menus, and the strips below the panels.
enum class Button {
  none,
  screen,           // the screen pill: share a screen or stop
  camera,           // the camera pill
  quality,          // opens the quality menu
  people_menu,      // opens the participants-and-miniature menu
  reset_positions,  // the panels back to their first places
  done,             // leaves editing mode
  resolution,       // an item of the quality menu's resolution row (its value the resolution)
  fps,              // an item of its frame-rate row (its value the rate)
  roster,           // the participants panel on or off: people menu and participants strip
  preview,          // the pinned-screen panel on or off: people menu and pinned strip
  settings,         // the strips' gear: opens the overlay settings in the main window
  previous_source,  // the pinned strip's arrows
  next_source,
};

// A rectangle of DIP; it holds the points from its left and top edges up to, not including, its
// right and bottom ones.
struct DipRect {
  double left = 0, top = 0, width = 0, height = 0;
  constexpr double right() const { return left + width; }
  constexpr double bottom() const { return top + height; }
  constexpr bool contains(double x, double y) const {
    return x >= left && x < right() && y >= top && y < bottom();
  }
};

// The toolbar: a bar of 456 x 56 whose buttons take the row from y 8 to 48, each over its own
// columns. The two pills need usable broadcast controls (ready and not busy).
inline constexpr double kToolbarWidth = 456;
inline constexpr double kToolbarBarHeight = 56;
inline constexpr double kToolbarRowTop = 8;
inline constexpr double kToolbarRowHeight = 40;

struct BarButton {
  Button button;
  double left, width;
  constexpr DipRect area() const { return {left, kToolbarRowTop, width, kToolbarRowHeight}; }
};
inline constexpr std::array<BarButton, 6> kBarButtons = {{
    {Button::screen, 8, 162},
    {Button::quality, 172, 30},
    {Button::camera, 218, 116},
    {Button::people_menu, 344, 32},
    {Button::reset_positions, 380, 32},
    {Button::done, 416, 32},
}};
constexpr const BarButton& bar_button(Button button) {
  for (const BarButton& entry : kBarButtons) {
    if (entry.button == button) return entry;
  }
  return kBarButtons[0];
}

// The quality menu's two rows of four items.
struct QualityRow {
  Button button;
  double top;
  std::array<std::uint32_t, 4> values;
};
inline constexpr std::array<QualityRow, 2> kQualityRows = {{
    {Button::resolution, 126, {720, 1080, 1440, 2160}},
    {Button::fps, 187, {15, 30, 60, 120}},
}};
constexpr DipRect quality_item(const QualityRow& row, int column) {
  return {22 + 65.0 * column, row.top, 59, 32};
}

// The participants-and-miniature menu's two rows.
struct PeopleMenuRow {
  Button button;
  double top;
};
inline constexpr std::array<PeopleMenuRow, 2> kPeopleMenuRows = {
    {{Button::roster, 80}, {Button::preview, 124}}};
constexpr DipRect people_menu_item(const PeopleMenuRow& row) {
  return {256, row.top, 184, 40};
}

// A panel's strip in editing mode: after its label, the buttons one step apart, left to right.
inline constexpr double kStripButtonSize = 22;
inline constexpr double kStripButtonStep = 26;
inline constexpr std::array<Button, 2> kParticipantsStrip = {Button::settings, Button::roster};
inline constexpr std::array<Button, 4> kPinnedStrip = {Button::settings, Button::preview,
                                                       Button::previous_source, Button::next_source};
constexpr std::span<const Button> strip_buttons(int window) {
  if (window == kParticipantsWindow) return kParticipantsStrip;
  return kPinnedStrip;
}

// The button under the mouse in editing mode: window, button and, for the quality menu's items,
// the item's value.
struct Hover {
  int window = -1;
  Button button = Button::none;
  std::uint32_t value = 0;
  bool operator==(const Hover&) const = default;
};

// The toolbar's open menu.
enum class OpenMenu { none = 0, quality = 1, participants = 2 };

// What laying out and drawing the windows reads of the overlay's state.
struct OverlayLayout {
  OverlayDisplay& display;
  TextRenderer& text;
  Config& config;  // the panels' places, pulled inside the work area here
  const Room& room;
  const PreviewFrame* frame;  // the kept frame of the pinned screen, or none
  bool editing = false;
  Hover hover;
  OpenMenu open_menu = OpenMenu::none;
  WindowId over = 0;     // the window the panels sit over, or none
  bool visible = false;  // the panels are shown at all
};

// The work area at (x, y); with a window `over`, that of the window's middle, cut to its client
// area.
ScreenRect overlay_work_area(OverlayDisplay& display, WindowId over, int x, int y);
// `r` cut to the client area of `window` when that is another process's window and the two meet.
ScreenRect clip_to_window_client(OverlayDisplay& display, ScreenRect r, WindowId window);
// Of the monitors (screen rectangles), the one that holds the point (the smallest, where they
// overlap), else the one nearest to it; none when there are none.
std::optional<ScreenRect> pick_monitor(const std::vector<ScreenRect>& monitors, int x, int y);
// Every window placed and drawn, or hidden when the panels are not visible; then only the
// pinned-screen panel, and only the toolbar (hidden outside editing mode), drawn again in place.
// Each gives the number of windows it drew.
int layout_overlay_panels(const OverlayLayout& layout);
int draw_pinned(const OverlayLayout& layout);
int draw_toolbar(const OverlayLayout& layout);
double overlay_window_scale(OverlayDisplay& display, int index);

// The button at a point of the toolbar (DIP) and, for a quality item, its value.
struct HitResult {
  Button button = Button::none;
  std::uint32_t value = 0;
  bool operator==(const HitResult&) const = default;
};
// The strip button at a point (DIP) of a panel's window in editing mode.
Button hit_test_panel(OverlayDisplay& display, TextRenderer& text, int window, double x, double y);
HitResult hit_test_toolbar(double x, double y, const Controls& controls, OpenMenu menu);

}  // namespace kilu::overlay
