// The screen-share benchmark's animated pattern: a window covering the screen of $DISPLAY whose
// bars scroll and whose detail changes at every redraw (about 120 a second, so that every frame a
// capture takes at 30 or 60 fps is new), with a time code painted across its top.
//
// The time code is two rows of 48 blocks of 40 x 40 pixels: the first row holds the bits (white
// is 1), the second the same bits inverted, so that a viewer can read each bit by comparing the
// two rows and can tell a clean frame from one the encoder smeared. Bits 0-31 are the wall clock
// (CLOCK_REALTIME) in milliseconds, modulo 2^32, taken just before the redraw; bits 32-47 count
// the redraws. Blocks this large survive H.264 and VP8 at modest bitrates, also scaled to 720
// lines. The window prints "ready" once mapped and runs until SIGTERM or SIGINT.
#include <signal.h>
#include <time.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_window.h"

namespace {

constexpr int kBits = 48;
constexpr int kBlock = 40;
constexpr int kSquares = 512;  // changing squares per redraw

using kilu::bench::g_stop;

std::uint64_t now_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_nsec) / 1'000'000;
}

struct Painter {
  xcb_connection_t* c;
  xcb_window_t window;
  xcb_gcontext_t gc;
  int w, h;

  void fill(std::uint32_t rgb, const std::vector<xcb_rectangle_t>& rects) {
    if (rects.empty()) return;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(c, window, gc, static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  void scene(std::uint32_t tick) {
    static constexpr std::uint32_t kColours[] = {0xF0F0F0, 0xE0C020, 0x20C0E0, 0x20C020,
                                                 0xC020C0, 0xC02020, 0x2020C0, 0x404040};
    const int bar = w / 8;
    for (int i = 0; i < 9; ++i) {
      const int x = (i - 1) * bar + int(tick * 4) % bar;
      fill(kColours[(i + 8) % 8],
           {{static_cast<std::int16_t>(x), static_cast<std::int16_t>(2 * kBlock),
             static_cast<std::uint16_t>(bar), static_cast<std::uint16_t>(h - 2 * kBlock)}});
    }
    std::uint32_t seed = 2654435761u * (tick + 1);
    for (std::uint32_t colour = 0; colour < 8; ++colour) {
      std::vector<xcb_rectangle_t> squares(kSquares / 8);
      for (auto& r : squares) {
        seed = seed * 1664525 + 1013904223;
        r = {static_cast<std::int16_t>((seed >> 8) % std::uint32_t(w)),
             static_cast<std::int16_t>(2 * kBlock + (seed >> 20) * 7919 % std::uint32_t(h - 2 * kBlock)), 12,
             12};
      }
      fill(0x1F1F1F * colour ^ 0x3070B0 * (colour & 5), squares);
    }
  }

  void time_code(std::uint64_t code) {
    std::vector<xcb_rectangle_t> white, black;
    for (int i = 0; i < kBits; ++i) {
      const bool one = (code >> i) & 1;
      const xcb_rectangle_t top{static_cast<std::int16_t>(i * kBlock), 0, kBlock, kBlock};
      const xcb_rectangle_t bottom{static_cast<std::int16_t>(i * kBlock), kBlock, kBlock, kBlock};
      (one ? white : black).push_back(top);
      (one ? black : white).push_back(bottom);
    }
    fill(0xFFFFFF, white);
    fill(0x000000, black);
  }
};

}  // namespace

int main() {
  xcb_connection_t* c = kilu::bench::connect_display("the pattern window");
  if (!c) return 1;
  kilu::bench::stop_on_signals();

  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Painter p{c, xcb_generate_id(c), xcb_generate_id(c), screen->width_in_pixels, screen->height_in_pixels};
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, p.window, screen->root, 0, 0, static_cast<std::uint16_t>(p.w),
                    static_cast<std::uint16_t>(p.h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_create_gc(c, p.gc, p.window, 0, nullptr);
  xcb_map_window(c, p.window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("ready %u\n", p.window);
  std::fflush(stdout);

  constexpr std::uint64_t kPeriodUs = 8333;  // 120 redraws a second
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t tick = 0; !g_stop && !xcb_connection_has_error(c); ++tick) {
    p.scene(tick);
    const std::uint64_t code = (now_ms(CLOCK_REALTIME) & 0xFFFFFFFFu) | (std::uint64_t(tick & 0xFFFF) << 32);
    p.time_code(code);
    // A round trip: the redraw is on the screen before the next one starts.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    next.tv_nsec += long(kPeriodUs * 1000);
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
      next = now;  // behind: do not try to catch up
    else
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  xcb_disconnect(c);
  return 0;
}
