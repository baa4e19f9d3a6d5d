// The process that owns an X11 window, as the broadcast's audio scope asks for it.
#pragma once

#include <cstdint>
#include <optional>

namespace kilu::capture {

// The process that owns a window, by its _NET_WM_PID; nothing when the window names none (or 0),
// or the display cannot be reached. One connection of its own per call.
std::optional<std::uint32_t> x11_window_pid(std::uint32_t window);

}  // namespace kilu::capture
