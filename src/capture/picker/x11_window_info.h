// What the picker and the audio list read of X11 windows besides their pictures: the picker's
// window listing, the process that owns a window (_NET_WM_PID), whether it is minimised, and its
// icon. Each call opens its own connection to the default display; any thread may call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/capturer.h"
#include "capture/x11/window_owner.h"

namespace kilu::capture {

// The one rule for what counts as an application's window, for the picker and the audio list
// alike: a window whose _NET_WM_WINDOW_TYPE is missing or names NORMAL or DIALOG first. Toolbars,
// docks, menus, utility, splash and other helper windows are not.
inline bool application_window_type(std::span<const std::uint32_t> types, std::uint32_t normal,
                                    std::uint32_t dialog) {
  return types.empty() || types.front() == normal || types.front() == dialog;
}

// A window of the picker's listing with what the picker shows of it.
struct PickerWindowInfo {
  WindowSource source;
  std::optional<std::uint32_t> pid;  // _NET_WM_PID
  std::optional<std::string> icon;   // 32 x 32 PNG data URL
};

// The application windows that a window manager manages (see x11::list_windows), topmost first,
// with their owners and icons, all read on one connection. Without a window manager no window
// has WM_STATE and the list is empty.
Result<std::vector<PickerWindowInfo>> x11_picker_windows();

// The owner processes of those of `windows` that are application windows (no utility, toolbar,
// menu or other helper type) and name their process in _NET_WM_PID; one connection for all.
std::vector<std::uint32_t> x11_application_window_pids(const std::vector<std::uint32_t>& windows);

// The window manager has iconified the window (WM_STATE Iconic).
bool x11_window_minimised(std::uint32_t window);

// The window's icon as a 32 x 32 PNG data URL, or nothing when it has none.
std::optional<std::string> x11_window_icon(std::uint32_t window);

}  // namespace kilu::capture
