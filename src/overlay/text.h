// Text on the overlay canvas. The font work sits behind `TextRenderer` (Pango and Cairo in
// pango_text.h; a deterministic stand-in in the tests); measuring and blending are done here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "overlay/canvas.h"

namespace kilu::overlay {

// Renders single lines in the overlay font ("Segoe UI", medium weight, or what the system offers
// in its place) at a character height of `px` pixels. Used by one thread at a time.
class TextRenderer {
 public:
  virtual ~TextRenderer() = default;
  // Logical width in pixels of `text` on one line.
  virtual int text_width(std::string_view text, int px) = 0;
  // The text drawn in a width x height box, left-aligned, vertically centred, on one line (line
  // breaks are not followed) and ended with "…" when it does not fit: width x height coverage
  // values, rows top to bottom, 0 where nothing is drawn.
  virtual std::vector<std::uint8_t> render_text(std::string_view text, int width, int height, int px) = 0;
};

// Width of a text in the overlay font of `px` pixels (the fraction of px is dropped): its
// logical width plus one, or 0 for an empty text.
int measure_text(TextRenderer& renderer, std::string_view text, double px);

// Draws a text into the box (x, y, w, h) in the font of `px` pixels: every covered pixel of the
// rendered box blends the colour with its coverage times the colour's alpha.
void draw_text(Canvas& canvas, TextRenderer& renderer, std::string_view text, double x, double y, double w,
               double h, double px, Colour colour);

}  // namespace kilu::overlay
