// One-frame thumbnails of a monitor or window for the source picker, as PNG data URLs. A
// thumbnail starts a capture of its own, keeps the first usable frame (at most 0.9 s later) and
// stops it; any failure gives nothing, which the page receives as null.
#pragma once

#include <optional>
#include <string>

#include "capture/capturer.h"

namespace kilu::capture {

inline constexpr auto kThumbnailWait = std::chrono::milliseconds(900);

// A window must be one of the backend's listed windows; a capture without a border must be
// allowed. Runs on a blocking-pool thread; the capture thread it starts is joined before it
// returns.
std::optional<std::string> grab_thumbnail_blocking(CaptureBackend& backend, CaptureTarget target);

}  // namespace kilu::capture
