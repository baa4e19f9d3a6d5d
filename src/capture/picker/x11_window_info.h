// What the picker and the audio list read of X11 windows besides their pictures: the process that
// owns a window (_NET_WM_PID), the processes of the shown top-level windows, and a window's icon.
// Each call opens its own connection to the default display; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kilu::capture {

// The owner processes of the shown top-level windows: the window manager's client list when there
// is one, else the root's mapped children that are not override-redirect; utility, toolbar, menu
// and other non-application windows are left out, as are windows without _NET_WM_PID.
std::vector<std::uint32_t> x11_top_level_window_pids();

// The process that owns a window, by its _NET_WM_PID.
std::optional<std::uint32_t> x11_window_pid(std::uint32_t window);

// The window's icon as a 32 x 32 PNG data URL, or nothing when it has none.
std::optional<std::string> x11_window_icon(std::uint32_t window);

}  // namespace kilu::capture
