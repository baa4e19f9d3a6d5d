// The picker's listing on X11: monitors and windows from the capture backend, the owner process
// from _NET_WM_PID, the executable's base name from /proc, and the window's icon.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "capture/picker/x11_window_info.h"
#include "capture/x11/x11_capture.h"
#include "desktop/picker_window.h"

namespace kilu::desktop {

media::PickerPlatform linux_picker_platform() {
  std::shared_ptr<capture::CaptureBackend> backend = capture::make_platform_capture_backend();
  media::PickerPlatform platform;
  platform.monitors = [backend] { return backend->list_monitors(); };
  platform.windows = [backend]() -> Result<std::vector<capture::WindowSource>> {
    auto windows = backend->list_windows();
    if (!windows) return windows.error();
    // The backend lists the topmost last; the picker shows it first.
    std::reverse(windows->begin(), windows->end());
    return windows;
  };
  platform.own_window = [](std::uint32_t window) {
    auto pid = capture::x11_window_pid(window);
    return pid && *pid == static_cast<std::uint32_t>(::getpid());
  };
  platform.executable_name = [](std::uint32_t window) -> std::string {
    auto pid = capture::x11_window_pid(window);
    if (!pid) return "";
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error);
    return error ? std::string() : target.filename().string();
  };
  platform.icon = [](std::uint32_t window) { return capture::x11_window_icon(window); };
  return platform;
}

}  // namespace kilu::desktop
