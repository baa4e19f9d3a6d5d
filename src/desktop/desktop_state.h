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

// 0: no level confirmed, 1: normal, 2: low.
enum class MemoryTarget : std::uint8_t { unavailable = 0, normal = 1, low = 2 };
enum class MemoryLevel { normal, low };

// The memory-usage level confirmed for the main webview. The normal start owns it for the run;
// main thread only.
class MemoryTargetState {
 public:
  MemoryTarget confirmed() const { return confirmed_; }
  // Asks the main webview for a level. The engine here has no such setting, so no level is ever
  // confirmed and the snapshot reports "unavailable".
  void apply(MemoryLevel level);

 private:
  MemoryTarget confirmed_ = MemoryTarget::unavailable;
};

DesktopState snapshot_desktop_state(const shell::WindowHandle& window, MemoryTarget memory_target);
Json to_json(const DesktopState& state);

}  // namespace kilu::desktop
