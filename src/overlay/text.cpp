/*
 * Measures and draws single lines of text on the overlay canvas: the renderer gives widths and a
 * coverage mask, and draw_text scales the colour's alpha by each coverage value and blends it in
 * at the box's whole-pixel origin.
 */
#include "overlay/text.h"

#include <algorithm>
#include <cmath>

namespace kilu::overlay {

int measure_text(TextRenderer& renderer, std::string_view text, double px) {
  if (text.empty()) return 0;
  return std::max(renderer.text_width(text, static_cast<int>(px)), 0) + 1;
}

void draw_text(Canvas& canvas, TextRenderer& renderer, std::string_view text, double x, double y, double w,
               double h, double px, Colour colour) {
  // The box size rounds up, so a 10.2-pixel width gives 11 columns.
  const int width = static_cast<int>(std::ceil(w));
  const int height = static_cast<int>(std::ceil(h));
  if (text.empty() || width <= 0 || height <= 0 || static_cast<int>(px) <= 0) return;
  const std::vector<std::uint8_t> coverage = renderer.render_text(text, width, height, static_cast<int>(px));
  // A mask of any other size draws nothing, which keeps the indexing below inside it.
  if (coverage.size() != static_cast<std::size_t>(width) * height) return;
  const int left = static_cast<int>(x);
  const int top = static_cast<int>(y);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const std::uint64_t v = coverage[static_cast<std::size_t>(row) * width + column];
      if (v == 0) continue;
      Colour c = colour;
      // v x alpha / 255 within one, as the fixed-point product below.
      c.a = static_cast<std::uint8_t>((v * colour.a * 65794) >> 24);
      blend_pixel(canvas, left + column, top + row, c);
    }
  }
}

}  // namespace kilu::overlay
