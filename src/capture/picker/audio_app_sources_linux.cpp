/*
 * Builds the Linux audio list's sources as callbacks run on demand: process snapshots, PulseAudio
 * session pids, the caller's exclusions, and the executable names of processes owning top-level
 * X11 windows.
 */
#include "capture/picker/audio_app_sources_linux.h"

#include <unistd.h>

#include "capture/audio/proc_processes.h"
#include "capture/audio/pulse_audio.h"
#include "capture/picker/x11_window_info.h"

namespace kilu::capture {

audio::AudioAppSources linux_audio_app_sources(audio::ExclusionCopier exclusions) {
  audio::AudioAppSources sources;
  sources.snapshot = [] { return audio::snapshot_processes(); };
  sources.playing = [] { return audio::list_audio_session_pids(); };
  sources.exclusions = std::move(exclusions);
  sources.window_exe_names = [] {
    std::vector<std::string> names;
    // The program's own pid is skipped so it never lists itself. Pids whose executable name cannot
    // be read are dropped.
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (auto pid : x11_top_level_window_pids()) {
      if (pid == self) continue;
      if (auto name = audio::process_exe_name(pid)) names.push_back(std::move(*name));
    }
    return names;
  };
  return sources;
}

}  // namespace kilu::capture
