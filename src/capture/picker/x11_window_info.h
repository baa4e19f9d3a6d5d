// What the picker and the audio list read of X11 windows besides their pictures and lists: the
// process that owns a window (_NET_WM_PID), whether it is minimised, and its icon.
// Each call opens its own connection to the default display; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kilu::capture {

// The owner processes of those of `windows` that are application windows (no utility, toolbar,
// menu or other helper type) and name their process in _NET_WM_PID; one connection for all.
std::vector<std::uint32_t> x11_application_window_pids(const std::vector<std::uint32_t>& windows);

// The window manager has iconified the window (WM_STATE Iconic).
bool x11_window_minimised(std::uint32_t window);

// The process that owns a window, by its _NET_WM_PID.
std::optional<std::uint32_t> x11_window_pid(std::uint32_t window);

// The window's icon as a 32 x 32 PNG data URL, or nothing when it has none.
std::optional<std::string> x11_window_icon(std::uint32_t window);

}  // namespace kilu::capture
