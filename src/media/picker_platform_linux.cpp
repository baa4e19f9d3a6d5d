// The picker's platform on X11: monitors from the capture backend; the application windows with
// their owner processes (_NET_WM_PID) and icons read in one pass on one connection, and the
// executable's base name from /proc; thumbnails and the audio applications from the capture side's
// picker services.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "capture/picker/picker_linux.h"
#include "capture/picker/x11_window_info.h"
#include "capture/x11/x11_capture.h"
#include "media/broadcast_platform.h"

namespace kilu::media {
namespace {

// What the window pass read of each listed window, for the listing's later questions.
struct WindowFacts {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> icon;
};
using FactsByWindow = std::map<std::uint32_t, WindowFacts>;

std::string executable_name(std::optional<std::uint32_t> pid) {
  if (!pid) return "";
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", error);
  return error ? std::string() : target.filename().string();
}

}  // namespace

PickerPlatform linux_picker_platform() {
  std::shared_ptr<capture::CaptureBackend> backend = capture::make_platform_capture_backend();
  // Filled by `windows`; the platform serves one listing.
  auto facts = std::make_shared<FactsByWindow>();
  auto fact = [facts](std::uint32_t window) {
    auto found = facts->find(window);
    return found == facts->end() ? WindowFacts{} : found->second;
  };
  PickerPlatform platform;
  platform.monitors = [backend] { return backend->list_monitors(); };
  platform.windows = [facts]() -> Result<std::vector<capture::WindowSource>> {
    auto windows = capture::x11_picker_windows();
    if (!windows) return windows.error();
    facts->clear();
    std::vector<capture::WindowSource> out;
    for (auto& w : *windows) {
      (*facts)[w.source.id] = WindowFacts{w.pid, std::move(w.icon)};
      out.push_back(std::move(w.source));
    }
    return out;
  };
  platform.own_window = [fact](std::uint32_t window) {
    auto pid = fact(window).pid;
    return pid && *pid == static_cast<std::uint32_t>(::getpid());
  };
  platform.executable_name = [fact](std::uint32_t window) { return executable_name(fact(window).pid); };
  platform.icon = [fact](std::uint32_t window) { return fact(window).icon; };
  platform.thumbnail = [](const capture::CaptureTarget& target) {
    return capture::grab_platform_thumbnail(target);
  };
  platform.audio_apps = [](capture::audio::ExclusionCopier exclusions) {
    return capture::audio::list_audio_apps_blocking(capture::linux_audio_app_sources(std::move(exclusions)));
  };
  return platform;
}

}  // namespace kilu::media
