// Where things are in the overlay's windows: the window indexes, the buttons of editing mode and
// the toolbar's geometry. Painting draws each button where this says and hit-testing finds it
// there, so the two cannot drift apart. Lengths are device-independent pixels (DIP).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kilu::overlay {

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

}  // namespace kilu::overlay
