// Test fixtures for capture under Xvfb: a window of colour bars of our own, and a libavcodec
// decoder that turns encoded units back into pictures to look at.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kilu::capture::testing {

// Eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black.
inline constexpr std::array<std::uint32_t, 8> kBars = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                                       0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

class PatternWindow {
 public:
  // Without a window manager the window sets WM_STATE itself, as a manager would (`self_managed`).
  PatternWindow(int x, int y, int width, int height, bool override_redirect = false,
                bool self_managed = true);
  ~PatternWindow();
  std::uint32_t id() const { return window_; }
  void resize(int width, int height);
  // What a window manager does on iconify and on restore.
  void minimise();
  void restore();
  // What a user does through a running window manager: iconify (WM_CHANGE_STATE) and map again.
  void iconify_through_wm();
  void map();
  // The window's parent (a window manager's frame once it manages the window) and WM_STATE.
  std::uint32_t parent();
  std::optional<std::uint32_t> wm_state();
  // Where the window's top-left corner is on the screen.
  std::pair<int, int> screen_position();
  void destroy();
  // Draws a small square at a new place each call, so the content changes.
  void change();
  // Sets _NET_WM_NAME (UTF-8).
  void set_title(const std::string& title);
  // Sets the property with which a window asks not to be captured.
  void mark_capture_excluded();
  // Waits until the server has handled every request so far.
  void sync();

 private:
  std::uint32_t atom(const char* name);
  void paint_background(int width, int height);
  void set_wm_state(std::uint32_t state);
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t background_ = 0;
  int width_ = 0, height_ = 0, changes_ = 0;
};

// A window manager (openbox) on $DISPLAY for the life of the object.
class WindowManager {
 public:
  WindowManager();  // waits until it has announced itself on the root window
  ~WindowManager();
  bool running() const { return running_; }

 private:
  int pid_ = -1;
  bool running_ = false;
};

// An Xvfb server of the test's own, for what must not happen to the shared one (being killed).
class PrivateXServer {
 public:
  PrivateXServer();  // 640 x 480, the extensions the capture uses
  ~PrivateXServer();
  const std::string& display() const { return display_; }  // ":N"; empty when it did not start
  void kill();

 private:
  int pid_ = -1;
  std::string display_;
};

// Sets $DISPLAY for its lifetime and puts the old value back.
class DisplayOverride {
 public:
  explicit DisplayOverride(const std::string& display);
  ~DisplayOverride();

 private:
  std::optional<std::string> old_;
};

struct Rgb {
  int r, g, b;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed 4:2:0
  Rgb at(int x, int y) const;
};

class Decoder {
 public:
  explicit Decoder(const char* name);  // "h264" or "libdav1d"
  ~Decoder();
  // Feeds one access unit; the picture it completes, if any.
  std::optional<Picture> decode(const std::vector<std::uint8_t>& unit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the bars of kBars appear, left to right, across row `y` of a picture showing the
// pattern over `width` pixels from x = 0.
::testing::AssertionResult shows_bars(const Picture& picture, int y, int width);

}  // namespace kilu::capture::testing
