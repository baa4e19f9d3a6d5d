// The program tests' application to share: the capture tests' window of colour bars
// (x11_fixtures.h), titled as asked and naming this process in _NET_WM_PID, with a grey square that
// moves at every redraw so that every capture frame is new. Given a tone player, it runs it as its
// own child, so that the window's application plays a sound. It prints "ready" once mapped and
// runs until SIGTERM or SIGINT, then stops the player.
// Usage: colour_bars_window TITLE [TONE_PLAYER FREQUENCY_HZ]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/x11_fixtures.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_stop = 0;  // set by the signal handler only
void on_signal(int) {
  g_stop = 1;
}

// Names this process as the window's owner, as a toolkit does.
void set_window_pid(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const char* name = "_NET_WM_PID";
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  if (reply != nullptr) {
    const auto pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, reply->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(reply);
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s TITLE [TONE_PLAYER FREQUENCY_HZ]\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // Managed by the running window manager, which sets its state.
  kilu::capture::testing::PatternWindow window(60, 60, 640, 360, false, false);
  window.set_title(argv[1]);
  set_window_pid(window.id());
  window.sync();

  pid_t player = -1;
  if (argc == 4) {
    char* player_argv[] = {argv[2], argv[3], const_cast<char*>("0.5"), nullptr};
    if (posix_spawn(&player, argv[2], nullptr, nullptr, player_argv, environ) != 0) {
      std::fprintf(stderr, "colour_bars_window: cannot start %s\n", argv[2]);
      return 1;
    }
  }
  std::printf("ready %u\n", window.id());
  std::fflush(stdout);

  while (!g_stop) {
    window.change();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  if (player > 0) {
    kill(player, SIGTERM);
    waitpid(player, nullptr, 0);
  }
  return 0;
}
