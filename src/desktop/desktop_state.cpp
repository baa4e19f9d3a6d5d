#include "desktop/desktop_state.h"

#include "desktop/config.h"

namespace kilu::desktop {
namespace {

MemoryTarget g_memory_target = MemoryTarget::unavailable;  // main thread only

}  // namespace

MemoryTarget memory_target() {
  return g_memory_target;
}
void set_memory_target(MemoryTarget target) {
  g_memory_target = target;
}

void apply_memory_target(MemoryLevel) {}

DesktopState snapshot_desktop_state(const shell::WindowHandle& window) {
  DesktopState state;
  state.maximized = window.is_maximized().value_or(false);
  state.fullscreen = window.is_fullscreen().value_or(false);
  state.focused = window.is_focused().value_or(false);
  state.minimized = window.is_minimized().value_or(false);
  switch (memory_target()) {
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

std::string write_desktop_state(const DesktopState& state) {
  return dump_json(desktop_state_json(state));
}

}  // namespace kilu::desktop
