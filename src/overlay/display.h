// The overlay's window system: its windows, the hot key, the keyboard and the pointer, the
// foreground window and the work areas of the screen (x11_overlay.cpp on X11, a scripted one in the
// engine's tests).
#pragma once

#include <cstdint>
#include <optional>

#include "overlay/canvas.h"
#include "overlay/game_detect.h"
#include "overlay/layout.h"

namespace kilu::overlay {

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

}  // namespace kilu::overlay
