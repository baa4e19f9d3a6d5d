/*
 * Takes one frame through a capture backend and turns it into a thumbnail data URL. A window
 * target must still be listed, and borderless capture must be allowed.
 */
#include "capture/picker/thumbnail.h"

#include <algorithm>

#include "capture/picker/thumbnail_image.h"

namespace kilu::capture {

std::optional<std::string> grab_thumbnail_blocking(CaptureBackend& backend, CaptureTarget target) {
  if (target.is_window) {
    auto windows = backend.list_windows();
    if (!windows) return std::nullopt;
    const bool listed = std::any_of(windows->begin(), windows->end(),
                                    [&](const WindowSource& window) { return window.id == target.id; });
    if (!listed) return std::nullopt;
  }
  if (!backend.probe_borderless_capture()) return std::nullopt;
  auto image = grab_frame(backend, target, CaptureSettings::thumbnail(), kThumbnailWait);
  // A frame shorter than width * height * 4 bytes is dropped, because the stride passed on assumes
  // tightly packed rows.
  if (!image || image->bgra.size() < std::size_t{image->width} * image->height * 4) return std::nullopt;
  return thumbnail_from_bgra(image->width, image->height, static_cast<int>(image->width * 4),
                             image->bgra.data());
}

}  // namespace kilu::capture
