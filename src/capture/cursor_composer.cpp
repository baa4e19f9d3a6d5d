/*
 * Blends a premultiplied ARGB cursor into a captured BGRA frame, clipped to the frame, and
 * CursorComposer does this on each delivered frame before passing it to the wrapped sink.
 */
#include "capture/cursor_composer.h"

#include <algorithm>

namespace kilu::capture {

void draw_cursor(DesktopFrame& frame, const CursorImage& cursor) {
  // A pixel list shorter than width * height cannot cover the image, so such a cursor is not
  // drawn.
  if (cursor.argb.size() < std::size_t(cursor.width) * cursor.height) return;
  const std::int64_t x0 = std::int64_t(cursor.left) - frame.left;
  const std::int64_t y0 = std::int64_t(cursor.top) - frame.top;
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    const std::int64_t py = y0 + cy;
    if (py < 0 || py >= frame.height) continue;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      const std::int64_t px = x0 + cx;
      if (px < 0 || px >= frame.width) continue;
      const std::uint32_t argb = cursor.argb[std::size_t(cy) * cursor.width + cx];
      const std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* d = frame.data + std::size_t(py) * frame.stride + std::size_t(px) * 4;
      const std::uint32_t keep = 255 - a;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t src = (argb >> (8 * channel)) & 0xFF;
        // Premultiplied blend: out = src + dst * (255 - a) / 255, capped at 255; with a = 128, src
        // 100 and dst 200 this gives 100 + 99 = 199.
        d[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + d[channel] * keep / 255));
      }
    }
  }
}

Status CursorComposer::deliver(const Admission& admission, DesktopFrame& frame) {
  if (auto cursor = cursor_->current()) draw_cursor(frame, *cursor);
  return inner_->deliver(admission, frame);
}

}  // namespace kilu::capture
