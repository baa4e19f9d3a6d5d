/*
 * Takes a snapshot of one window's state together with the confirmed memory level, and writes it
 * as JSON through a field table. A window query that fails reads as false, and the version comes
 * from the build settings.
 */
#include "desktop/desktop_state.h"

#include <array>

#include "base/record.h"
#include "desktop/config.h"

namespace kilu::desktop {
namespace {

// Table order sets key order in the written JSON; memory_target alone is given an explicit key,
// "memoryTarget".
const std::array<Field<DesktopState>, 6> kDesktopState{{
    KILU_WRITTEN_FIELD(DesktopState, maximized),
    KILU_WRITTEN_FIELD(DesktopState, fullscreen),
    KILU_WRITTEN_FIELD(DesktopState, focused),
    KILU_WRITTEN_FIELD(DesktopState, minimized),
    KILU_WRITTEN_FIELD_KEYED(DesktopState, "memoryTarget", memory_target),
    KILU_WRITTEN_FIELD(DesktopState, version),
}};

}  // namespace

// Does nothing, so confirmed() stays unavailable for the whole run.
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
    // Covers MemoryTarget::unavailable and any value outside the enum.
    default:
      state.memory_target = "unavailable";
  }
  state.version = std::string(kVersion);
  return state;
}

Json to_json(const DesktopState& state) {
  return write_fields(kDesktopState, state);
}

}  // namespace kilu::desktop
