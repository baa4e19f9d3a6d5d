// What the benchmarks' own windows share: their connection to $DISPLAY, tried again briefly while a
// server that has just started refuses it, and the stop that SIGTERM and SIGINT ask for.
#pragma once

#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kilu::bench {

inline volatile sig_atomic_t g_stop = 0;  // set by the signal handler only

// Makes SIGTERM and SIGINT set g_stop.
inline void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// The connection to $DISPLAY, or null (said on stderr, naming `who`) when it cannot be had.
inline xcb_connection_t* connect_display(const char* who) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(c)) return c;
    xcb_disconnect(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
  }
  std::fprintf(stderr, "%s cannot connect to $DISPLAY\n", who);
  return nullptr;
}

}  // namespace kilu::bench
