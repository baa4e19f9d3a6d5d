// Whether the webview can open its windows: Qt ends the process with its own message when its
// X11 platform finds no display, so the normal start asks the X server first.
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/normal_start.h"

namespace kilu::desktop {

Status check_display() {
  // Another platform chosen for Qt (offscreen, wayland) brings its own checks.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && !std::string_view(platform).starts_with("xcb")) {
    return ok_status();
  }
  const char* name = std::getenv("DISPLAY");
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  const bool usable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  if (usable) return ok_status();
  if (name == nullptr || *name == '\0') return Error("no X display (DISPLAY is not set)");
  return Error("cannot open the X display " + std::string(name));
}

}  // namespace kilu::desktop
