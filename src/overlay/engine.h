// The overlay thread's logic: its whole state (`OverlayContext`), how each command is applied,
// following the foreground game window, editing mode with its toolbar and the panels' buttons; the
// panels' layout and hit-testing are in layout.h. The window system sits behind `OverlayDisplay`
// (display.h; x11_overlay.cpp on X11), so all of this runs, and is tested, without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "overlay/commands.h"
#include "overlay/display.h"
#include "overlay/game_detect.h"
#include "overlay/layout.h"
#include "overlay/records.h"
#include "overlay/text.h"

namespace kilu::overlay {

// The main window as the overlay reaches it; empty functions when there is none.
struct OverlayPage {
  // Evaluates a script in the main webview; never waits for it.
  std::function<void(const std::string& script)> eval;
  // Un-minimises, shows and focuses the main window.
  std::function<void()> bring_forward;
};

// A panel being moved with the pointer.
struct OverlayDrag {
  int window = -1;                 // -1: none
  int start_x = 0, start_y = 0;    // pointer, screen
  int origin_x = 0, origin_y = 0;  // window, screen
};

struct OverlayContext {
  OverlayContext(OverlayDisplay& display_, OverlayPage page_, TextRenderer& text_, std::filesystem::path path)
      : display(display_),
        page(std::move(page_)),
        text(text_),
        settings_path(std::move(path)),
        game_cache(display_, display_.own_pid()) {}

  OverlayDisplay& display;
  OverlayPage page;
  TextRenderer& text;
  std::filesystem::path settings_path;
  Config config;
  Room room;  // code, people, sources and controls of the last room
  std::optional<PreviewFrame> frame;
  Hover hover;
  GameDetector game_cache;
  WindowId tracked_game = 0;
  WindowId previous_foreground = 0;
  std::uint64_t draws = 0;
  int hotkey_id = 1;
  std::uint32_t hotkey_modifiers = 0, hotkey_key = 0;  // the combination registered
  // Editing mode; changed only by entering and leaving it (engine.cpp), which every way in and
  // out goes through.
  bool editing = false;
  bool main_focused = true;
  bool game_detected = false;
  bool hotkey_ready = false;
  OpenMenu open_menu = OpenMenu::none;
  OverlayDrag drag;
  bool quit = false;
};

// Thread start once the windows exist: settings loaded by the caller into `config`; saves them,
// registers the hot key and runs the first foreground check.
void start_overlay(OverlayContext& ctx);

// Applies one command and answers its reply channel.
void apply_overlay_command(OverlayContext& ctx, OverlayCommand command);
OverlayState snapshot_overlay_state(OverlayContext& ctx);

bool overlay_panels_visible(const OverlayContext& ctx);
void track_foreground(OverlayContext& ctx);
// Enters editing mode (while enabled, over this process's window or a game) or leaves it as the
// user does: the window it began over gets the foreground back.
void toggle_overlay_editing(OverlayContext& ctx);
void reset_overlay_positions(OverlayContext& ctx);
void push_overlay_state(OverlayContext& ctx);

// Clicks in editing mode: on a panel's strip (true when a button took it) and on the toolbar.
bool on_panel_click(OverlayContext& ctx, int window, double x, double y);
void on_overlay_button(OverlayContext& ctx, double x, double y);

// Input from the window system. Client coordinates are physical pixels of the window.
void on_overlay_hotkey(OverlayContext& ctx);
void on_overlay_escape(OverlayContext& ctx);
// A close request (Alt+F4) in editing mode leaves it; outside editing mode it is not ours.
void on_overlay_close(OverlayContext& ctx);
void on_overlay_button_press(OverlayContext& ctx, int window, int client_x, int client_y, int root_x,
                             int root_y);
void on_overlay_motion(OverlayContext& ctx, int window, int client_x, int client_y, int root_x, int root_y);
void on_overlay_button_release(OverlayContext& ctx);
void on_overlay_leave(OverlayContext& ctx, int window);
// The frame-pull timer: asks the page for the next frame.
void on_overlay_frame_timer(OverlayContext& ctx);

}  // namespace kilu::overlay
