// The source picker's listing: the monitors and windows offered to the picker page (PickerSource
// items, remembered as the open pick's source table) and what a successful pick answers. The pick
// itself is kept by MediaState (begin, take, cancel), its records are in pick.h, this system's
// listing platform in picker_platform_linux.cpp; the picker's window is the desktop's
// (desktop/picker_window.h) and its page is ui-bundle/capture.*.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "capture/capturer.h"
#include "media/media_state.h"
#include "media/sentences.h"

namespace kilu::media {

// What the listing reads of the platform. Failures of one window's owner, executable or icon
// give "no owner", an empty name and no icon.
struct PickerPlatform {
  std::function<Result<std::vector<capture::MonitorSource>>()> monitors;
  // Top-level windows, topmost first.
  std::function<Result<std::vector<capture::WindowSource>>()> windows;
  // The window belongs to this program (its main window, the picker, an overlay window).
  std::function<bool(std::uint32_t window)> own_window;
  std::function<std::string(std::uint32_t window)> executable_name;
  std::function<std::optional<std::string>(std::uint32_t window)> icon;
};

// A window with this title is offered: valid UTF-8 with something besides white space.
bool listed_window_title(const std::string& title);

// Replaces the open pick's source table with a fresh listing and returns it as PickerSource items
// (monitors first): "Seletor indisponível" when the pick lock is broken, "Seletor encerrado" when
// no pick is open, a platform failure's own text (the table then stays empty). The pick lock is
// held for the whole listing.
Result<Json> list_picker_sources(MediaState& state, const PickerPlatform& platform);

// {"session","hasAudio","sourceName","codecs"} in that order.
Json pick_result_json(const PickResult& result);

}  // namespace kilu::media
