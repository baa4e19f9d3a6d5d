// The overlay's layout: where each window goes on the screen (the work area, cut to the game's
// client area, with the panels kept inside it), drawing them there, and which button of layout.h
// lies under a point of the toolbar or of a panel's strip.
#include "overlay/layout.h"

#include <algorithm>
#include <cmath>

#include "overlay/engine.h"

namespace kilu::overlay {
namespace {

PaintState paint_state(const OverlayContext& ctx) {
  return PaintState{ctx.config,  ctx.room,  ctx.frame ? &*ctx.frame : nullptr,
                    ctx.editing, ctx.hover, ctx.open_menu};
}

int strip_pixels(double s) {
  return static_cast<int>(std::ceil(32 * s));
}

}  // namespace

double overlay_window_scale(OverlayContext& ctx, int index) {
  return overlay_scale(ctx.display.dpi(index));
}

void draw_pinned(OverlayContext& ctx) {
  const double s = overlay_window_scale(ctx, kPinnedWindow);
  Canvas canvas = paint_pinned_panel(paint_state(ctx), s, ctx.text);
  const int panel_h = canvas.height() - (ctx.editing ? strip_pixels(s) : 0);
  const ScreenPoint at = place_pinned_panel(ctx.config, canvas.width(), panel_h, s,
                                            [&ctx](int x, int y) { return overlay_work_area(ctx, x, y); });
  ctx.display.present(kPinnedWindow, canvas, at.x, at.y, ctx.editing);
  ++ctx.draws;
}

void draw_toolbar(OverlayContext& ctx) {
  if (!ctx.editing) {
    ctx.display.hide(kToolbarWindow);
    return;
  }
  const double s = overlay_window_scale(ctx, kToolbarWindow);
  Canvas canvas = paint_overlay_toolbar(paint_state(ctx), s, ctx.text);
  const ScreenRect area = clip_to_window_client(ctx, ctx.display.work_area_at(ctx.config.x, ctx.config.y),
                                                ctx.previous_foreground);
  const ScreenPoint at = place_overlay_toolbar(area, canvas.width(), s);
  ctx.display.present(kToolbarWindow, canvas, at.x, at.y, true);
  ++ctx.draws;
}

ScreenRect overlay_work_area(OverlayContext& ctx, int x, int y) {
  const WindowId reference = ctx.editing ? ctx.previous_foreground : ctx.tracked_game;
  if (reference != 0) {
    if (auto client = ctx.display.client_rect(reference)) {
      const ScreenRect area =
          ctx.display.work_area_at((client->left + client->right) / 2, (client->top + client->bottom) / 2);
      return clip_to_window_client(ctx, area, reference);
    }
  }
  return ctx.display.work_area_at(x, y);
}

ScreenRect clip_to_window_client(OverlayContext& ctx, ScreenRect r, WindowId window) {
  if (window == 0) return r;
  const auto info = ctx.display.window_info(window);
  if (!info || info->pid == ctx.display.own_pid()) return r;
  const auto client = ctx.display.client_rect(window);
  if (!client || client->right <= client->left || client->bottom <= client->top) return r;
  const ScreenRect cut{std::max(r.left, client->left), std::max(r.top, client->top),
                       std::min(r.right, client->right), std::min(r.bottom, client->bottom)};
  if (cut.right <= cut.left || cut.bottom <= cut.top) return r;
  return cut;
}

std::optional<ScreenRect> pick_monitor(const std::vector<ScreenRect>& monitors, int x, int y) {
  std::optional<ScreenRect> best;
  long long best_area = 0, best_distance = 0;
  for (const ScreenRect& m : monitors) {
    const long long area = static_cast<long long>(m.right - m.left) * (m.bottom - m.top);
    const long long dx = x < m.left ? m.left - x : x >= m.right ? x - (m.right - 1) : 0;
    const long long dy = y < m.top ? m.top - y : y >= m.bottom ? y - (m.bottom - 1) : 0;
    const long long distance = dx * dx + dy * dy;
    if (!best || distance < best_distance || (distance == best_distance && area < best_area)) {
      best = m;
      best_area = area;
      best_distance = distance;
    }
  }
  return best;
}

void layout_overlay_panels(OverlayContext& ctx) {
  if (!overlay_panels_visible(ctx)) {
    ctx.display.set_frame_timer(false);
    for (int index : {kParticipantsWindow, kPinnedWindow, kToolbarWindow, kBackdropWindow})
      ctx.display.hide(index);
    return;
  }
  const double s = overlay_window_scale(ctx, kParticipantsWindow);
  Canvas canvas = paint_participants_panel(paint_state(ctx), s, ctx.text);
  const auto g = participants_panel_size(ctx.config, ctx.room, s, ctx.text);
  const ScreenRect w = overlay_work_area(ctx, ctx.config.x, ctx.config.y);
  const int left = std::clamp(ctx.config.x - g.dx, w.left, std::max(w.left, w.right - g.edit_w));
  const int top = std::clamp(ctx.config.y - g.dy, w.top, std::max(w.top, w.bottom - g.edit_h));
  ctx.config.x = left + g.dx;
  ctx.config.y = top + g.dy;
  if (ctx.editing || ctx.config.roster) {
    if (ctx.editing) {
      ctx.display.present(kParticipantsWindow, canvas, left, top, true);
    } else {
      ctx.display.present(kParticipantsWindow, canvas, ctx.config.x, ctx.config.y, false);
    }
  } else {
    ctx.display.hide(kParticipantsWindow);
  }
  ++ctx.draws;

  const bool pinned = ctx.config.preview && !ctx.config.selected.empty();
  if (ctx.editing || pinned) {
    draw_pinned(ctx);
    ctx.display.set_frame_timer(pinned);
  } else {
    ctx.display.set_frame_timer(false);
    ctx.display.hide(kPinnedWindow);
  }
  draw_toolbar(ctx);
}

Button hit_test_panel(OverlayContext& ctx, int window, double x, double y) {
  const double s = overlay_window_scale(ctx, window);
  const ScreenRect r = ctx.display.window_rect(window);
  const double h = (r.bottom - r.top) / s;
  if (!(y >= h - 26 && y < h - 2)) return Button::none;
  double left = strip_label_width(ctx.text) + 5;
  for (const Button button : strip_buttons(window)) {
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
      if (pill && !usable) return {};
      return {entry.button};
    }
    return {};
  }
  if (menu == OpenMenu::quality && usable) {
    for (const QualityRow& row : kQualityRows) {
      for (int c = 0; c < static_cast<int>(row.values.size()); ++c) {
        if (quality_item(row, c).contains(x, y)) return {row.button, row.values[static_cast<std::size_t>(c)]};
      }
    }
    return {};
  }
  if (menu == OpenMenu::participants) {
    for (const PeopleMenuRow& row : kPeopleMenuRows) {
      if (people_menu_item(row).contains(x, y)) return {row.button};
    }
  }
  return {};
}

}  // namespace kilu::overlay
