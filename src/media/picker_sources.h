// The source picker's listing: the monitors and windows offered to the picker page (PickerSource
// items, remembered as the open pick's source table) and what a successful pick answers, with the
// platform the picker's commands reach the system through. The pick itself is kept by MediaState
// (begin, take, cancel), its records are in pick.h, this system's platform in
// picker_platform_linux.cpp; the picker's window is the desktop's (desktop/picker_window.h) and its
// page is ui-bundle/capture.*.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "capture/audio/audio_apps.h"
#include "capture/capturer.h"
#include "media/media_state.h"
#include "media/sentences.h"

namespace kilu::media {

// What the picker reads of the platform and asks of it. Failures of one window's owner, executable
// or icon give "no owner", an empty name and no icon.
struct PickerPlatform {
  std::function<Result<std::vector<capture::MonitorSource>>()> monitors;
  // Top-level windows, topmost first.
  std::function<Result<std::vector<capture::WindowSource>>()> windows;
  // The window belongs to this program (its main window, the picker, an overlay window).
  std::function<bool(std::uint32_t window)> own_window;
  std::function<std::string(std::uint32_t window)> executable_name;
  std::function<std::optional<std::string>(std::uint32_t window)> icon;

  // A still of a listed source as a PNG data URL; nothing for a minimised window. Blocks the calling
  // thread while it captures.
  std::function<std::optional<std::string>(const capture::CaptureTarget& target)> thumbnail;
  // The audio applications with their exclusion state, against the set `exclusions` copies. Blocks
  // the calling thread while it reads the processes and the sound server.
  std::function<Result<std::vector<capture::audio::AudioApp>>(capture::audio::ExclusionCopier exclusions)>
      audio_apps;
  // Keeps the page's list of excluded applications: checks it, stores it where the next start reads
  // it and makes it the exclusion set. The exclusion file lives in the program's data folder, which
  // the desktop knows: linux_picker_platform leaves this entry to its caller.
  std::function<Status(const std::vector<std::string>& names)> exclude_audio;
};

// A window with this title is offered: valid UTF-8 with something besides white space.
bool listed_window_title(const std::string& title);

// Replaces the open pick's source table with a fresh listing and returns it as PickerSource items
// (monitors first): "Seletor indisponível" when the pick lock is broken, "Seletor encerrado" when
// no pick is open, a platform failure's own text (the table then stays empty). The pick lock is
// held for the whole listing.
Result<Json> list_picker_sources(MediaState& state, const PickerPlatform& platform);

// {"session","hasAudio","sourceName","codecs"} in that order.
Json to_json(const PickResult& result);

}  // namespace kilu::media
