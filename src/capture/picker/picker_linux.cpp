/*
 * Supplies the picker's Linux services. Thumbnails are taken through a newly made platform capture
 * backend. The audio list's window-owner callback asks such a backend for its windows, then keeps
 * only the pids of application windows.
 */
#include "capture/picker/picker_linux.h"

#include <unistd.h>

#include "capture/audio/proc_processes.h"
#include "capture/audio/pulse_audio.h"
#include "capture/picker/thumbnail.h"
#include "capture/picker/x11_window_info.h"
#include "capture/x11/x11_capture.h"

namespace kilu::capture {

std::optional<std::string> grab_platform_thumbnail(CaptureTarget target) {
  // A minimised window is refused before any capture starts. Each call makes its own backend,
  // which grab_thumbnail_blocking drives to completion.
  if (target.is_window && x11_window_minimised(target.id)) return std::nullopt;
  auto backend = make_platform_capture_backend();
  return grab_thumbnail_blocking(*backend, target);
}

audio::AudioAppSources linux_audio_app_sources(audio::ExclusionCopier exclusions) {
  audio::AudioAppSources sources;
  sources.snapshot = [] { return audio::snapshot_processes(); };
  sources.playing = [] { return audio::list_audio_session_pids(); };
  sources.exclusions = std::move(exclusions);
  sources.window_exe_names = [] {
    std::vector<std::string> names;
    auto windows = make_platform_capture_backend()->list_windows();
    // A failed window listing gives an empty name list rather than an error.
    if (!windows) return names;
    std::vector<std::uint32_t> ids;
    for (const auto& window : *windows) ids.push_back(window.id);
    const auto self = static_cast<std::uint32_t>(::getpid());
    // The pids come back once each and in ascending order, so a process with several windows adds
    // its name once.
    for (auto pid : x11_application_window_pids(ids)) {
      if (pid == self) continue;
      if (auto name = audio::process_exe_name(pid)) names.push_back(std::move(*name));
    }
    return names;
  };
  return sources;
}

}  // namespace kilu::capture
