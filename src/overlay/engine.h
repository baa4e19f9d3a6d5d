// The overlay thread's logic: its whole state (`OverlayContext`), how each command is applied,
// following the foreground game window, editing mode with its toolbar and the panels' buttons; the
// panels' layout and hit-testing are in layout.cpp. The window system sits behind `OverlayDisplay`
// (x11_overlay.cpp on X11), so all of this runs, and is tested, without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "overlay/canvas.h"
#include "overlay/commands.h"
#include "overlay/game_detect.h"
#include "overlay/paint.h"
#include "overlay/records.h"
#include "overlay/text.h"

namespace kilu::overlay {

using WindowId = std::uint32_t;  // 0: none

// The window system as the overlay uses it. Called on the overlay thread only.
class OverlayDisplay : public GameProbe {
 public:
  virtual WindowId window(int index) const = 0;
  virtual std::uint32_t own_pid() const = 0;
  // Shows the canvas in window `index` at (x, y), on top of every other window, without taking
  // the keyboard. With `input` the window takes the mouse where the canvas is not transparent;
  // otherwise every click passes through.
  virtual void present(int index, const Canvas& canvas, int x, int y, bool input) = 0;
  virtual void hide(int index) = 0;
  virtual bool shown(int index) const = 0;
  virtual ScreenRect window_rect(int index) const = 0;
  virtual void move(int index, int x, int y) = 0;
  // The editing backdrop over `area`, shown on top.
  virtual void show_backdrop(const ScreenRect& area) = 0;
  // Global hot key; false when another client holds the combination (or the key has no code).
  virtual bool grab_hotkey(std::uint32_t modifiers, std::uint32_t key) = 0;
  virtual void ungrab_hotkey(std::uint32_t modifiers, std::uint32_t key) = 0;
  // The active (foreground) window, 0 for none.
  virtual WindowId foreground() = 0;
  virtual void give_foreground(WindowId window) = 0;
  // Keyboard input to overlay window `index` (Esc and the close request in editing mode) until
  // that window is hidden.
  virtual void take_keyboard(int index) = 0;
  virtual void grab_pointer(int index) = 0;
  virtual void release_pointer() = 0;
  virtual ScreenRect work_area_at(int x, int y) = 0;
  // The client area of a window in screen coordinates, or none.
  virtual std::optional<ScreenRect> client_rect(WindowId window) = 0;
  virtual unsigned dpi(int index) = 0;
  // Window 0 lets every click through.
  virtual bool click_through() const = 0;
  // The keyboard is on one of the overlay's windows.
  virtual bool input_captured() = 0;
  // The 125 ms frame-pull timer of window 1.
  virtual void set_frame_timer(bool on) = 0;
};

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

// The layout (layout.cpp): where the windows go and what lies under the pointer in them.
ScreenRect overlay_work_area(OverlayContext& ctx, int x, int y);
ScreenRect clip_to_window_client(OverlayContext& ctx, ScreenRect r, WindowId window);
// Of the monitors (screen rectangles), the one that holds the point (the smallest, where they
// overlap), else the one nearest to it; none when there are none.
std::optional<ScreenRect> pick_monitor(const std::vector<ScreenRect>& monitors, int x, int y);
void layout_overlay_panels(OverlayContext& ctx);
// The pinned-screen panel and the toolbar (hidden outside editing mode) drawn again in place.
void draw_pinned(OverlayContext& ctx);
void draw_toolbar(OverlayContext& ctx);
double overlay_window_scale(OverlayContext& ctx, int index);

// The button at a point of the toolbar (DIP) and, for a quality item, its value.
struct HitResult {
  Button button = Button::none;
  std::uint32_t value = 0;
  bool operator==(const HitResult&) const = default;
};
// The strip button at a point (DIP) of a panel's window in editing mode.
Button hit_test_panel(OverlayContext& ctx, int window, double x, double y);
HitResult hit_test_toolbar(double x, double y, const Controls& controls, OpenMenu menu);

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
