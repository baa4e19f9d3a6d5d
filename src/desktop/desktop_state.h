// DesktopState: one snapshot of a window for the page (answer of desktop_state and detail of the
// kilu:desktop-state event), and the memory-usage level confirmed for the main webview.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "shell/shell.h"

namespace kilu::desktop {

struct DesktopState {
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool minimized = false;
  std::string memory_target = "unavailable";
  std::string version;
};

// 0: no level confirmed, 1: normal, 2: low. Main thread only.
enum class MemoryTarget : std::uint8_t { unavailable = 0, normal = 1, low = 2 };
MemoryTarget memory_target();
void set_memory_target(MemoryTarget target);

enum class MemoryLevel { normal, low };
// Asks the main webview for a memory-usage level. The engine here has no such setting, so no level
// is ever confirmed and the snapshot reports "unavailable".
void apply_memory_target(MemoryLevel level);

DesktopState snapshot_desktop_state(const shell::WindowHandle& window);
Json desktop_state_json(const DesktopState& state);
// Compact, keys in declared order.
std::string write_desktop_state(const DesktopState& state);

}  // namespace kilu::desktop
