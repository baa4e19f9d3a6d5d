// The picker's window listing on the screen of $DISPLAY (bench/picker-bench starts an Xvfb): 10
// and 100 windows of our own, each with a title, an owner process and a 16 x 16 icon, one in
// eight of them a utility window that the listing leaves out, stand in for a desktop (their
// WM_STATE is set here, as a window manager would). Each row times the listing as the picker
// makes it, on one connection, and, for comparison, the same facts read with a connection per
// question (the window list, then two owner look-ups and the icon per window).
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/picker/x11_window_info.h"
#include "capture/x11/x11_capture.h"

namespace kilu::capture {
namespace {

using Clock = std::chrono::steady_clock;

class Desktop {
 public:
  Desktop() : c_(xcb_connect(nullptr, nullptr)) {}
  ~Desktop() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  // Adds windows until there are `count`.
  void grow_to(std::size_t count) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_atom_t wm_state = atom("WM_STATE"), name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING"),
                     pid = atom("_NET_WM_PID"), icon = atom("_NET_WM_ICON"),
                     type = atom("_NET_WM_WINDOW_TYPE"), utility = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    std::vector<std::uint32_t> pixels{16, 16};
    pixels.insert(pixels.end(), 256, 0xFF336699);
    while (windows_.size() < count) {
      const xcb_window_t w = xcb_generate_id(c_);
      const std::int16_t at = static_cast<std::int16_t>(windows_.size() * 7 % 900);
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, at, at, 200, 120, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
      const std::uint32_t state[] = {1, 0};
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, wm_state, wm_state, 32, 2, state);
      const std::string title = "Janela " + std::to_string(windows_.size() + 1);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, name, utf8, 8,
                          static_cast<std::uint32_t>(title.size()), title.data());
      const std::uint32_t owner = 100000 + static_cast<std::uint32_t>(windows_.size());
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, pid, XCB_ATOM_CARDINAL, 32, 1, &owner);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, icon, XCB_ATOM_CARDINAL, 32,
                          static_cast<std::uint32_t>(pixels.size()), pixels.data());
      if (windows_.size() % 8 == 7)
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, type, XCB_ATOM_ATOM, 32, 1, &utility);
      xcb_map_window(c_, w);
      windows_.push_back(w);
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_atom_t atom(const char* n) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(n)), n), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }
  xcb_connection_t* c_;
  std::vector<xcb_window_t> windows_;
};

// Milliseconds of `runs` timings of `work`: median and lowest.
template <class Work>
std::pair<double, double> time_ms(int runs, Work work) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

int main_bench(int runs) {
  Desktop desktop;
  if (!desktop.ok()) {
    std::fprintf(stderr, "no X server on $DISPLAY\n");
    return 1;
  }
  const auto backend = make_platform_capture_backend();
  std::printf("%8s %8s %14s %12s %22s %12s\n", "windows", "listed", "one conn. ms", "lowest ms",
              "conn. per question ms", "lowest ms");
  for (std::size_t count : {10u, 100u}) {
    desktop.grow_to(count);
    std::size_t listed = 0;
    const auto one = time_ms(runs, [&] {
      auto windows = x11_picker_windows();
      listed = windows ? windows->size() : 0;
    });
    const auto many = time_ms(runs, [&] {
      auto windows = backend->list_windows();
      if (!windows) return;
      for (const auto& w : *windows) {
        (void)x11_window_pid(w.id);
        (void)x11_window_pid(w.id);
        (void)x11_window_icon(w.id);
      }
    });
    std::printf("%8zu %8zu %14.1f %12.1f %22.1f %12.1f\n", count, listed, one.first, one.second, many.first,
                many.second);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace kilu::capture

// picker_bench [runs]
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  return kilu::capture::main_bench(runs);
}
