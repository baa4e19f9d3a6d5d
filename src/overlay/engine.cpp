#include "overlay/engine.h"

#include <algorithm>

#include "overlay/paint.h"
#include "overlay/sentences.h"

namespace kilu::overlay {
namespace {

void save(OverlayContext& ctx) {
  save_overlay_config(ctx.settings_path, ctx.config);
}

// The window the panels sit over: the one editing mode began over, else the game followed.
WindowId panels_over(const OverlayContext& ctx) {
  return ctx.editing ? ctx.previous_foreground : ctx.tracked_game;
}

OverlayLayout layout_of(OverlayContext& ctx) {
  return OverlayLayout{
      ctx.display, ctx.text,  ctx.config,    ctx.room,         ctx.frame ? &*ctx.frame : nullptr,
      ctx.editing, ctx.hover, ctx.open_menu, panels_over(ctx), overlay_panels_visible(ctx)};
}

// The windows laid out and drawn again, or only the pinned-screen panel or the toolbar.
void lay_out(OverlayContext& ctx) {
  ctx.draws += static_cast<std::uint64_t>(layout_overlay_panels(layout_of(ctx)));
}
void redraw_pinned(OverlayContext& ctx) {
  ctx.draws += static_cast<std::uint64_t>(draw_pinned(layout_of(ctx)));
}
void redraw_toolbar(OverlayContext& ctx) {
  ctx.draws += static_cast<std::uint64_t>(draw_toolbar(layout_of(ctx)));
}

void refresh(OverlayContext& ctx) {
  save(ctx);
  lay_out(ctx);
  push_overlay_state(ctx);
}

void send_control(OverlayContext& ctx, std::string_view action, std::uint32_t value) {
  if (!ctx.page.eval) return;
  Json detail = Json::object();
  detail["action"] = std::string(action);
  detail["value"] = value;
  ctx.page.eval("document.dispatchEvent(new CustomEvent('kilu:overlay-control',{detail:" + dump_json(detail) +
                "}))");
}

void bring_main_forward(OverlayContext& ctx) {
  if (ctx.page.bring_forward) ctx.page.bring_forward();
}

bool is_overlay_window(const OverlayContext& ctx, WindowId window) {
  if (window == 0) return false;
  for (int i = 0; i < kWindowCount; ++i) {
    if (ctx.display.window(i) == window) return true;
  }
  return false;
}

bool game_test(OverlayContext& ctx, WindowId window) {
  return ctx.game_cache.is_game_window(window, ctx.config.enabled && !ctx.room.code.empty());
}

// How editing mode ends. Every way out drops the open menu, the hover mark and a panel's move,
// lets the pointer go and hides the backdrop (and with it the keyboard) and the toolbar; they
// differ in what follows.
enum class EditingExit {
  // The user left it (hot key, `Edit`, Esc, the close request, the finish button, a panel's
  // settings button, a screen or camera button whose control is off, or a room without a code):
  // the window editing began over gets the foreground back, the game is tested again on the
  // foreground, the settings are saved.
  by_user,
  // Another window took the foreground: nothing is given back; the settings are saved, and the
  // caller follows the new foreground.
  foreground_taken,
  // The overlay was switched off from the page, where the user is: nothing is given back; the
  // caller saves the new settings and follows the foreground.
  overlay_disabled,
};

// Entering and leaving editing mode, the only two functions that change `editing`.
// Enters editing mode over the foreground window when it is this process's or a game's.
bool enter_editing(OverlayContext& ctx) {
  const WindowId foreground = ctx.display.foreground();
  const auto info = foreground ? ctx.display.window_info(foreground) : std::nullopt;
  const bool ours = info && info->pid == ctx.display.own_pid();
  if (!ours && !game_test(ctx, foreground)) return false;
  ctx.editing = true;
  ctx.open_menu = OpenMenu::none;
  ctx.hover = Hover{};
  ctx.drag.window = -1;
  ctx.previous_foreground = foreground;
  ctx.display.show_backdrop(overlay_work_area(ctx.display, panels_over(ctx), ctx.config.x, ctx.config.y));
  ctx.display.take_keyboard(kBackdropWindow);
  return true;
}

void leave_editing(OverlayContext& ctx, EditingExit exit) {
  ctx.editing = false;
  ctx.open_menu = OpenMenu::none;
  ctx.hover = Hover{};
  ctx.drag.window = -1;  // a move under way is abandoned: the panel goes back to its place
  ctx.display.release_pointer();
  ctx.display.hide(kBackdropWindow);
  ctx.display.hide(kToolbarWindow);
  if (exit == EditingExit::overlay_disabled) return;
  if (exit == EditingExit::by_user) {
    if (ctx.previous_foreground != 0) ctx.display.give_foreground(ctx.previous_foreground);
    // A window manager answers the hand-back later and may still report no active window (the
    // backdrop had the keyboard): the window just given the foreground is the foreground then.
    WindowId foreground = ctx.display.foreground();
    if (foreground == 0) foreground = ctx.previous_foreground;
    ctx.game_detected = game_test(ctx, foreground);
    ctx.tracked_game = ctx.game_detected ? foreground : 0;
  }
  save(ctx);
}

// The user's way out, when editing mode is on.
void finish_editing(OverlayContext& ctx) {
  if (!ctx.editing) return;
  leave_editing(ctx, EditingExit::by_user);
  lay_out(ctx);
  push_overlay_state(ctx);
}

// A panel's move has ended: its new place becomes the settings'.
void end_move(OverlayContext& ctx, int window) {
  const ScreenRect r = ctx.display.window_rect(window);
  if (window == kParticipantsWindow) {
    int dx = 0, dy = 0;
    if (ctx.editing) {
      const auto g =
          participants_panel_size(ctx.config, ctx.room, overlay_window_scale(ctx.display, window), ctx.text);
      dx = g.dx;
      dy = g.dy;
    }
    ctx.config.x = r.left + dx;
    ctx.config.y = r.top + dy;
  } else if (window == kPinnedWindow) {
    ctx.config.preview_x = r.left;
    ctx.config.preview_y = r.top;
  }
  save(ctx);
  push_overlay_state(ctx);
}

void start_move(OverlayContext& ctx, int window, int pointer_window, int root_x, int root_y) {
  const ScreenRect r = ctx.display.window_rect(window);
  ctx.drag = OverlayDrag{window, root_x, root_y, r.left, r.top};
  ctx.display.grab_pointer(pointer_window);
}

bool contains(const ScreenRect& r, int x, int y) {
  return x >= r.left && y >= r.top && x < r.right && y < r.bottom;
}

void redraw_for_hover(OverlayContext& ctx, int window) {
  if (window == kToolbarWindow) {
    redraw_toolbar(ctx);
  } else {
    lay_out(ctx);
  }
}

void select_next_source(OverlayContext& ctx, int step) {
  const auto& sources = ctx.room.sources;
  if (!sources.empty()) {
    const auto n = static_cast<int>(sources.size());
    int i = 0;
    for (int k = 0; k < n; ++k) {
      if (sources[static_cast<std::size_t>(k)].id == ctx.config.selected) {
        i = k;
        break;
      }
    }
    ctx.config.selected = sources[static_cast<std::size_t>((i + step + n) % n)].id;
    ctx.frame.reset();
  }
  refresh(ctx);
}

// `Configure`: the hot key first, so that a taken combination changes nothing.
Status apply_configure(OverlayContext& ctx, const Config& c) {
  if (Status valid = validate_overlay_config(c); !valid) return valid;
  const bool same_key =
      c.modifiers == ctx.config.modifiers && c.key == ctx.config.key && c.enabled == ctx.config.enabled;
  if (!(same_key && ctx.hotkey_ready)) {
    const int new_id = ctx.hotkey_id == 1 ? 2 : 1;
    if (c.enabled && !ctx.display.grab_hotkey(c.modifiers, c.key)) {
      return Error(sentences::kHotkeyTaken);
    }
    const bool replaced_same = c.enabled && c.modifiers == ctx.hotkey_modifiers && c.key == ctx.hotkey_key;
    if (ctx.hotkey_ready && !replaced_same) ctx.display.ungrab_hotkey(ctx.hotkey_modifiers, ctx.hotkey_key);
    if (c.enabled) {
      ctx.hotkey_id = new_id;
      ctx.hotkey_modifiers = c.modifiers;
      ctx.hotkey_key = c.key;
    }
    ctx.hotkey_ready = c.enabled;
  }
  if (c.selected != ctx.config.selected) ctx.frame.reset();
  ctx.config = c;
  if (!c.enabled && ctx.editing) leave_editing(ctx, EditingExit::overlay_disabled);
  track_foreground(ctx);
  save(ctx);
  lay_out(ctx);
  push_overlay_state(ctx);
  return ok_status();
}

void apply_room(OverlayContext& ctx, Room room) {
  const bool keeps = !ctx.config.selected.empty() &&
                     std::any_of(room.sources.begin(), room.sources.end(),
                                 [&](const Source& source) { return source.id == ctx.config.selected; });
  ctx.room = std::move(room);
  if (!keeps) {
    ctx.config.selected = ctx.room.sources.empty() ? std::string() : ctx.room.sources.front().id;
    ctx.frame.reset();
  }
  if (ctx.room.code.empty()) finish_editing(ctx);
  track_foreground(ctx);
  lay_out(ctx);
  push_overlay_state(ctx);
}

}  // namespace

void start_overlay(OverlayContext& ctx) {
  save(ctx);
  if (ctx.config.enabled) {
    ctx.hotkey_ready = ctx.display.grab_hotkey(ctx.config.modifiers, ctx.config.key);
    if (ctx.hotkey_ready) {
      ctx.hotkey_modifiers = ctx.config.modifiers;
      ctx.hotkey_key = ctx.config.key;
    }
  }
  track_foreground(ctx);
}

OverlayState snapshot_overlay_state(OverlayContext& ctx) {
  OverlayState state;
  state.config = ctx.config;
  state.editing = ctx.editing;
  state.visible = overlay_panels_visible(ctx);
  state.game_detected = ctx.game_detected;
  state.preview_active = ctx.config.preview && state.visible && !ctx.config.selected.empty();
  state.draws = ctx.draws;
  state.hotkey_ready = ctx.hotkey_ready;
  state.sources = ctx.room.sources;
  state.input_captured = ctx.display.input_captured();
  state.click_through = ctx.display.click_through();
  state.capture_excluded = false;  // X11 offers no way to keep a window out of another client's capture
  return state;
}

void apply_overlay_command(OverlayContext& ctx, OverlayCommand command) {
  std::optional<Error> refused;
  std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, command::Configure>) {
          if (Status done = apply_configure(ctx, body.config); !done) refused = done.error();
        } else if constexpr (std::is_same_v<T, command::SetRoom>) {
          apply_room(ctx, std::move(body.room));
        } else if constexpr (std::is_same_v<T, command::Edit>) {
          toggle_overlay_editing(ctx);
        } else if constexpr (std::is_same_v<T, command::ResetPositions>) {
          reset_overlay_positions(ctx);
        } else if constexpr (std::is_same_v<T, command::MainFocus>) {
          ctx.main_focused = body.focused;
          track_foreground(ctx);
          if (!ctx.editing) {
            lay_out(ctx);
            push_overlay_state(ctx);
          }
        } else if constexpr (std::is_same_v<T, command::Frame>) {
          if (body.source == ctx.config.selected && ctx.config.preview && overlay_panels_visible(ctx)) {
            ctx.frame = std::move(body.frame);
            redraw_pinned(ctx);
          }
        } else if constexpr (std::is_same_v<T, command::Quit>) {
          ctx.display.ungrab_hotkey(ctx.hotkey_modifiers, ctx.hotkey_key);
          ctx.hotkey_ready = false;
          ctx.quit = true;
        }
      },
      command.body);
  if (!command.reply) return;
  if (refused) {
    (void)command.reply->send(*refused);
  } else {
    (void)command.reply->send(snapshot_overlay_state(ctx));
  }
}

bool overlay_panels_visible(const OverlayContext& ctx) {
  const Config& c = ctx.config;
  return c.enabled && ((!ctx.room.code.empty() && ctx.game_detected) || ctx.editing) &&
         (!ctx.main_focused || ctx.editing) && (c.preview || c.roster || ctx.editing);
}

void track_foreground(OverlayContext& ctx) {
  const WindowId foreground = ctx.display.foreground();
  // Our windows never become the active window on X11: while the window editing began over is
  // still active, the keyboard is ours. A window manager that sees the keyboard go to the
  // backdrop (a window it does not manage) reports no active window for a moment and then the
  // game again: editing mode ends only when another real window takes the foreground.
  if (ctx.editing &&
      (foreground == 0 || is_overlay_window(ctx, foreground) || foreground == ctx.previous_foreground)) {
    return;
  }
  const bool game = game_test(ctx, foreground);
  const bool left_editing = ctx.editing;
  if (ctx.editing) leave_editing(ctx, EditingExit::foreground_taken);
  WindowId candidate = foreground;
  if (!game) {
    if (ctx.game_detected) {
      ctx.game_detected = false;
      ctx.tracked_game = 0;
      lay_out(ctx);
      push_overlay_state(ctx);
      return;
    }
    candidate = 0;
  } else if (!ctx.game_detected) {
    ctx.game_detected = true;
    ctx.tracked_game = foreground;
    lay_out(ctx);
    push_overlay_state(ctx);
    return;
  }
  if (candidate == ctx.tracked_game && !left_editing) return;
  ctx.game_detected = game;
  ctx.tracked_game = candidate;
  lay_out(ctx);
  push_overlay_state(ctx);
}

void toggle_overlay_editing(OverlayContext& ctx) {
  if (!ctx.config.enabled) return;
  if (ctx.editing) {
    finish_editing(ctx);
    return;
  }
  if (!enter_editing(ctx)) return;
  lay_out(ctx);
  push_overlay_state(ctx);
}

void reset_overlay_positions(OverlayContext& ctx) {
  ScreenRect r = ctx.display.work_area_at(ctx.config.x, ctx.config.y);
  if (ctx.editing) r = clip_to_window_client(ctx.display, r, ctx.previous_foreground);
  ctx.config.x = r.left + 24;
  ctx.config.y = r.top + 100;
  ctx.config.preview_x = r.left + 24;
  ctx.config.preview_y = std::max(r.top + 24, r.bottom - 248);
  refresh(ctx);
}

void push_overlay_state(OverlayContext& ctx) {
  if (!ctx.page.eval) return;
  ctx.page.eval("window.dispatchEvent(new CustomEvent('kilu:overlay',{detail:" +
                dump_json(to_json(snapshot_overlay_state(ctx))) + "}))");
}

// A switch of the panels: on a strip or in the toolbar's people menu.
void toggle_panel(OverlayContext& ctx, Button button) {
  if (button == Button::roster) {
    ctx.config.roster = !ctx.config.roster;
  } else {
    ctx.config.preview = !ctx.config.preview;
    ctx.frame.reset();
  }
  refresh(ctx);
}

bool on_panel_click(OverlayContext& ctx, int window, double x, double y) {
  switch (const Button button = hit_test_panel(ctx.display, ctx.text, window, x, y)) {
    case Button::roster:
    case Button::preview:
      toggle_panel(ctx, button);
      return true;
    case Button::settings:
      finish_editing(ctx);
      bring_main_forward(ctx);
      if (ctx.page.eval) ctx.page.eval("window.kiluDesktopOverlay?.open()");
      return true;
    case Button::previous_source:
      select_next_source(ctx, -1);
      return true;
    case Button::next_source:
      select_next_source(ctx, 1);
      return true;
    default:
      return false;
  }
}

void on_overlay_button(OverlayContext& ctx, double x, double y) {
  if (!ctx.editing) return;
  const HitResult hit = hit_test_toolbar(x, y, ctx.room.controls, ctx.open_menu);
  switch (hit.button) {
    case Button::none:
      if (ctx.open_menu != OpenMenu::none) {
        ctx.open_menu = OpenMenu::none;
        redraw_toolbar(ctx);
      }
      return;
    case Button::screen:
    case Button::camera: {
      const bool screen = hit.button == Button::screen;
      const bool on = screen ? ctx.room.controls.screen : ctx.room.controls.camera;
      if (!on) {
        finish_editing(ctx);
        bring_main_forward(ctx);
      }
      send_control(ctx, screen ? "screen" : "camera", 0);
      return;
    }
    case Button::quality:
    case Button::people_menu: {
      const OpenMenu menu = hit.button == Button::quality ? OpenMenu::quality : OpenMenu::participants;
      ctx.open_menu = ctx.open_menu == menu ? OpenMenu::none : menu;
      ctx.hover.button = Button::none;
      redraw_toolbar(ctx);
      return;
    }
    case Button::reset_positions:
      reset_overlay_positions(ctx);
      return;
    case Button::done:
      finish_editing(ctx);
      return;
    case Button::resolution:
      send_control(ctx, "resolution", hit.value);
      return;
    case Button::fps:
      send_control(ctx, "fps", hit.value);
      return;
    case Button::roster:
    case Button::preview:
      toggle_panel(ctx, hit.button);
      return;
    default:
      return;
  }
}

void on_overlay_hotkey(OverlayContext& ctx) {
  toggle_overlay_editing(ctx);
}

void on_overlay_escape(OverlayContext& ctx) {
  if (!ctx.editing) return;
  if (ctx.open_menu != OpenMenu::none) {
    ctx.open_menu = OpenMenu::none;
    redraw_toolbar(ctx);
    return;
  }
  finish_editing(ctx);
}

void on_overlay_close(OverlayContext& ctx) {
  finish_editing(ctx);
}

void on_overlay_button_press(OverlayContext& ctx, int window, int client_x, int client_y, int root_x,
                             int root_y) {
  if (!ctx.editing) return;
  if (window == kBackdropWindow) {
    if (ctx.open_menu != OpenMenu::none) {
      ctx.open_menu = OpenMenu::none;
      redraw_toolbar(ctx);
    }
    for (int panel : {kPinnedWindow, kParticipantsWindow}) {
      if (ctx.display.shown(panel) && contains(ctx.display.window_rect(panel), root_x, root_y)) {
        start_move(ctx, panel, kBackdropWindow, root_x, root_y);
        return;
      }
    }
    return;
  }
  const double s = overlay_window_scale(ctx.display, window);
  if (window == kToolbarWindow) {
    on_overlay_button(ctx, client_x / s, client_y / s);
    return;
  }
  if (window == kParticipantsWindow || window == kPinnedWindow) {
    if (!on_panel_click(ctx, window, client_x / s, client_y / s) && ctx.editing) {
      start_move(ctx, window, window, root_x, root_y);
    }
  }
}

void on_overlay_motion(OverlayContext& ctx, int window, int client_x, int client_y, int root_x, int root_y) {
  if (!ctx.editing) return;
  if (ctx.drag.window >= 0) {
    ctx.display.move(ctx.drag.window, ctx.drag.origin_x + root_x - ctx.drag.start_x,
                     ctx.drag.origin_y + root_y - ctx.drag.start_y);
    return;
  }
  if (window == kBackdropWindow || window < 0 || window >= kWindowCount) return;
  const double s = overlay_window_scale(ctx.display, window);
  const double x = client_x / s, y = client_y / s;
  Hover mark{window, Button::none, 0};
  if (window == kToolbarWindow) {
    const HitResult hit = hit_test_toolbar(x, y, ctx.room.controls, ctx.open_menu);
    mark.button = hit.button;
    mark.value = hit.value;
  } else {
    mark.button = hit_test_panel(ctx.display, ctx.text, window, x, y);
  }
  if (mark == ctx.hover) return;
  ctx.hover = mark;
  redraw_for_hover(ctx, window);
}

void on_overlay_button_release(OverlayContext& ctx) {
  if (ctx.drag.window < 0) return;
  const int window = ctx.drag.window;
  ctx.drag.window = -1;
  ctx.display.release_pointer();
  end_move(ctx, window);
}

void on_overlay_leave(OverlayContext& ctx, int window) {
  if (!ctx.editing || ctx.drag.window >= 0) return;
  if (ctx.hover.button == Button::none || ctx.hover.window != window) return;
  ctx.hover.button = Button::none;
  redraw_for_hover(ctx, window);
}

void on_overlay_frame_timer(OverlayContext& ctx) {
  if (ctx.page.eval) ctx.page.eval("window.kiluDesktopOverlay?.frame()");
}

}  // namespace kilu::overlay
