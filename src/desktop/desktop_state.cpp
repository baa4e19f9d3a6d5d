#include "desktop/desktop_state.h"

#include "desktop/config.h"

namespace kilu::desktop {

void MemoryTargetState::apply(MemoryLevel) {}

DesktopState snapshot_desktop_state(const shell::WindowHandle& window, MemoryTarget memory_target) {
  DesktopState state;
  state.maximized = window.is_maximized().value_or(false);
  state.fullscreen = window.is_fullscreen().value_or(false);
  state.focused = window.is_focused().value_or(false);
  state.minimized = window.is_minimized().value_or(false);
  switch (memory_target) {
    case MemoryTarget::low:
      state.memory_target = "low";
      break;
    case MemoryTarget::normal:
      state.memory_target = "normal";
      break;
    default:
      state.memory_target = "unavailable";
  }
  state.version = std::string(kVersion);
  return state;
}

Json desktop_state_json(const DesktopState& state) {
  Json json = Json::object();
  json["maximized"] = state.maximized;
  json["fullscreen"] = state.fullscreen;
  json["focused"] = state.focused;
  json["minimized"] = state.minimized;
  json["memoryTarget"] = state.memory_target;
  json["version"] = state.version;
  return json;
}

}  // namespace kilu::desktop
