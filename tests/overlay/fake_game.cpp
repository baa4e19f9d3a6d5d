// A stand-in for a game: one ordinary window with _NET_WM_PID and WM_CLASS that becomes the active
// window (asked of the window manager when there is one, else set on the root window itself) and
// then follows the lines of its standard input until it closes. Copied under a game's or a
// launcher's executable name by the overlay tests.
//
// Arguments: [X Y WIDTH HEIGHT] (the whole screen by default), then any of "--no-pid" (the window
// starts without _NET_WM_PID). Input lines, each answered with "ok" once the server has it:
// "pid" (sets _NET_WM_PID), "hidden" and "shown" (_NET_WM_STATE with and without
// _NET_WM_STATE_HIDDEN), "activate" (becomes the active window again).
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t out = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return out;
}

void sync(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool has_window_manager(xcb_connection_t* c, xcb_window_t root) {
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  const bool found = reply && xcb_get_property_value_length(reply) == 4;
  std::free(reply);
  return found;
}

void activate(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
  if (has_window_manager(c, root)) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = active;
    message.data.data32[0] = 2;  // as a pager asks
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  } else {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &window);
  }
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  int geometry[4] = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
  bool with_pid = true;
  int placed = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-pid") == 0) {
      with_pid = false;
    } else if (placed < 4) {
      geometry[placed++] = std::atoi(argv[i]);
    }
  }
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {0x2a4d7a};  // a dark blue "game"
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(geometry[0]),
                    static_cast<std::int16_t>(geometry[1]), static_cast<std::uint16_t>(geometry[2]),
                    static_cast<std::uint16_t>(geometry[3]), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  const xcb_atom_t pid_atom = atom(c, "_NET_WM_PID");
  const xcb_atom_t state_atom = atom(c, "_NET_WM_STATE");
  const xcb_atom_t hidden_atom = atom(c, "_NET_WM_STATE_HIDDEN");
  if (with_pid)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  const char klass[] = "game\0FakeGame";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof klass,
                      klass);
  xcb_map_window(c, window);
  activate(c, screen->root, window);
  sync(c);  // a round trip: all is done
  std::printf("%u\n", window);
  std::fflush(stdout);

  std::string line;
  char buffer[64];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
    line.append(buffer, static_cast<std::size_t>(n));
    for (auto end = line.find('\n'); end != std::string::npos; end = line.find('\n')) {
      const std::string command = line.substr(0, end);
      line.erase(0, end + 1);
      if (command == "pid") {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      } else if (command == "hidden") {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state_atom, XCB_ATOM_ATOM, 32, 1, &hidden_atom);
      } else if (command == "shown") {
        xcb_delete_property(c, window, state_atom);
      } else if (command == "activate") {
        activate(c, screen->root, window);
      }
      sync(c);
      std::printf("ok\n");
      std::fflush(stdout);
    }
  }
  xcb_disconnect(c);
  return 0;
}
