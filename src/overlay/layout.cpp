// The overlay's layout: where each window goes on the screen (the work area, cut to the game's
// client area, with the panels kept inside it), drawing them there, and which button of layout.h
// lies under a point of the toolbar or of a panel's strip.
#include "overlay/layout.h"

#include <algorithm>
#include <cmath>

#include "overlay/display.h"
#include "overlay/paint.h"

namespace kilu::overlay {
namespace {

// Carries only what painting reads. The display, the text renderer, `over` and `visible` stay
// behind.
PaintState paint_state(const OverlayLayout& layout) {
  return PaintState{layout.config, layout.room, layout.frame, layout.editing, layout.hover, layout.open_menu};
}

// The editing strip's height in physical pixels, as paint.cpp computes it: at scale 1.25, ceil(40)
// = 40.
int strip_pixels(double s) {
  return static_cast<int>(std::ceil(32 * s));
}

}  // namespace

// Each window takes the scale of its own DPI, which overlay_scale keeps between 1 and 3.
double overlay_window_scale(OverlayDisplay& display, int index) {
  return overlay_scale(display.dpi(index));
}

int draw_pinned(const OverlayLayout& layout) {
  const double s = overlay_window_scale(layout.display, kPinnedWindow);
  Canvas canvas = paint_pinned_panel(paint_state(layout), s, layout.text);
  // In editing mode the painted canvas already has the strip below it. Taking it off gives
  // place_pinned_panel the panel alone, since that function adds the strip's room itself.
  const int panel_h = canvas.height() - (layout.editing ? strip_pixels(s) : 0);
  const ScreenPoint at = place_pinned_panel(
      layout.config, canvas.width(), panel_h, s,
      [&layout](int x, int y) { return overlay_work_area(layout.display, layout.over, x, y); });
  // The canvas's top-left corner goes at the clamped place, which place_pinned_panel has also
  // saved in the config.
  layout.display.present(kPinnedWindow, canvas, at.x, at.y, layout.editing);
  return 1;
}

int draw_toolbar(const OverlayLayout& layout) {
  if (!layout.editing) {
    layout.display.hide(kToolbarWindow);
    return 0;
  }
  const double s = overlay_window_scale(layout.display, kToolbarWindow);
  Canvas canvas = paint_overlay_toolbar(paint_state(layout), s, layout.text);
  // The toolbar is placed on the monitor of the participants panel's anchor (config.x, config.y),
  // cut to the client area of the window under the panels.
  const ScreenRect area = clip_to_window_client(
      layout.display, layout.display.work_area_at(layout.config.x, layout.config.y), layout.over);
  const ScreenPoint at = place_overlay_toolbar(area, canvas.width(), s);
  layout.display.present(kToolbarWindow, canvas, at.x, at.y, true);
  return 1;
}

ScreenRect overlay_work_area(OverlayDisplay& display, WindowId over, int x, int y) {
  if (over != 0) {
    // The monitor is chosen at the middle of the window's client area. A window without a client
    // rectangle falls back to the work area at (x, y).
    if (auto client = display.client_rect(over)) {
      const ScreenRect area =
          display.work_area_at((client->left + client->right) / 2, (client->top + client->bottom) / 2);
      return clip_to_window_client(display, area, over);
    }
  }
  return display.work_area_at(x, y);
}

ScreenRect clip_to_window_client(OverlayDisplay& display, ScreenRect r, WindowId window) {
  if (window == 0) return r;
  const auto info = display.window_info(window);
  // Windows of this process are never used to cut the area.
  if (!info || info->pid == display.own_pid()) return r;
  const auto client = display.client_rect(window);
  // An empty or inverted client rectangle leaves `r` whole.
  if (!client || client->right <= client->left || client->bottom <= client->top) return r;
  const ScreenRect cut{std::max(r.left, client->left), std::max(r.top, client->top),
                       std::min(r.right, client->right), std::min(r.bottom, client->bottom)};
  // When the two do not meet, `r` comes back whole rather than as an empty rectangle.
  if (cut.right <= cut.left || cut.bottom <= cut.top) return r;
  return cut;
}

std::optional<ScreenRect> pick_monitor(const std::vector<ScreenRect>& monitors, int x, int y) {
  std::optional<ScreenRect> best;
  long long best_area = 0, best_distance = 0;
  for (const ScreenRect& m : monitors) {
    const long long area = static_cast<long long>(m.right - m.left) * (m.bottom - m.top);
    // The distance is measured to the nearest pixel inside the monitor, whose right and bottom
    // edges are exclusive. For a monitor 0..1920, x = 2000 gives dx = 2000 - 1919 = 81.
    const long long dx = x < m.left ? m.left - x : x >= m.right ? x - (m.right - 1) : 0;
    const long long dy = y < m.top ? m.top - y : y >= m.bottom ? y - (m.bottom - 1) : 0;
    const long long distance = dx * dx + dy * dy;
    // Strict comparisons keep the first of equal monitors. At equal distance, such as 0 for
    // overlapping monitors that both hold the point, the smaller one wins.
    if (!best || distance < best_distance || (distance == best_distance && area < best_area)) {
      best = m;
      best_area = area;
      best_distance = distance;
    }
  }
  return best;
}

int layout_overlay_panels(const OverlayLayout& layout) {
  OverlayDisplay& display = layout.display;
  Config& config = layout.config;
  if (!layout.visible) {
    // With the panels hidden, the frame timer stops and all four windows are hidden.
    display.set_frame_timer(false);
    for (int index : {kParticipantsWindow, kPinnedWindow, kToolbarWindow, kBackdropWindow})
      display.hide(index);
    return 0;
  }
  const double s = overlay_window_scale(display, kParticipantsWindow);
  Canvas canvas = paint_participants_panel(paint_state(layout), s, layout.text);
  const auto g = participants_panel_size(config, layout.room, s, layout.text);
  const ScreenRect w = overlay_work_area(display, layout.over, config.x, config.y);
  // The panel's box in editing size is clamped into the work area. std::max keeps the bound valid
  // when the box is wider than the area, which pins it to the left edge. Example: area 0..1920,
  // edit_w 240, dx 11, config.x 1900: left = clamp(1889, 0, 1680) = 1680.
  const int left = std::clamp(config.x - g.dx, w.left, std::max(w.left, w.right - g.edit_w));
  const int top = std::clamp(config.y - g.dy, w.top, std::max(w.top, w.bottom - g.edit_h));
  // Writing the anchor back keeps the saved place inside the area. In the example above, config.x
  // becomes 1691.
  config.x = left + g.dx;
  config.y = top + g.dy;
  // Editing draws the whole box at its top-left corner. Otherwise the canvas is the list alone,
  // drawn at the anchor, which is where the list sits inside the box.
  if (layout.editing || config.roster) {
    if (layout.editing) {
      display.present(kParticipantsWindow, canvas, left, top, true);
    } else {
      display.present(kParticipantsWindow, canvas, config.x, config.y, false);
    }
  } else {
    display.hide(kParticipantsWindow);
  }
  // The participants window counts as drawn even when it was hidden.
  int drawn = 1;

  // The frame timer runs only while a source is pinned with the preview on. Editing alone draws
  // the panel once, without it.
  const bool pinned = config.preview && !config.selected.empty();
  if (layout.editing || pinned) {
    drawn += draw_pinned(layout);
    display.set_frame_timer(pinned);
  } else {
    display.set_frame_timer(false);
    display.hide(kPinnedWindow);
  }
  return drawn + draw_toolbar(layout);
}

Button hit_test_panel(OverlayDisplay& display, TextRenderer& text, int window, double x, double y) {
  const double s = overlay_window_scale(display, window);
  const ScreenRect r = display.window_rect(window);
  // The window's height in DIP. Strip buttons are drawn 6 to 28 DIP into the 32-DIP strip, so the
  // band from 26 to 2 DIP above the bottom holds them.
  const double h = (r.bottom - r.top) / s;
  if (!(y >= h - 26 && y < h - 2)) return Button::none;
  // The label width is already in DIP. As in finish_panel_canvas, the first button starts 5 DIP
  // after the label pill.
  double left = strip_label_width(text) + 5;
  for (const Button button : strip_buttons(window)) {
    // Only a button's 22 DIP count. The 4-DIP gaps between buttons give none.
    if (x >= left && x < left + kStripButtonSize) return button;
    left += kStripButtonStep;
  }
  return Button::none;
}

HitResult hit_test_toolbar(double x, double y, const Controls& controls, OpenMenu menu) {
  const bool usable = controls.ready && !controls.busy;
  if (y >= kToolbarRowTop && y < kToolbarRowTop + kToolbarRowHeight) {
    for (const BarButton& entry : kBarButtons) {
      if (!entry.area().contains(x, y)) continue;
      const bool pill = entry.button == Button::screen || entry.button == Button::camera;
      // An unusable pill answers none rather than letting the click reach anything else.
      if (pill && !usable) return {};
      return {entry.button};
    }
    return {};
  }
  // The quality items answer only while the controls are usable. When they are not, the open menu
  // takes clicks but returns none.
  if (menu == OpenMenu::quality && usable) {
    for (const QualityRow& row : kQualityRows) {
      for (int c = 0; c < static_cast<int>(row.values.size()); ++c) {
        if (quality_item(row, c).contains(x, y)) return {row.button, row.values[static_cast<std::size_t>(c)]};
      }
    }
    return {};
  }
  // The people menu answers whatever the state of the broadcast controls.
  if (menu == OpenMenu::participants) {
    for (const PeopleMenuRow& row : kPeopleMenuRows) {
      if (people_menu_item(row).contains(x, y)) return {row.button};
    }
  }
  return {};
}

}  // namespace kilu::overlay
