// The overlay's software canvas and its drawing primitives. Every panel is composed here in
// premultiplied 32-bit pixels and then handed to the window system as a per-pixel-alpha window.
// Coordinates and sizes are canvas pixels; nothing drawn outside the canvas has any effect.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "overlay/glyphs.h"

namespace kilu::overlay {

// A straight (not premultiplied) colour with alpha.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};

// #RRGGBB with an alpha, as the panels' colours are written.
constexpr Colour rgb(std::uint32_t hex, std::uint8_t alpha = 255) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex), alpha};
}

// width x height pixels, rows top to bottom, each pixel blue, green, red, alpha with the colour
// premultiplied by alpha (the memory order of a 32-bit ARGB image on a little-endian machine).
// A new canvas is transparent; a non-positive size gives an empty canvas.
class Canvas {
 public:
  Canvas() = default;
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  std::span<std::uint8_t> bytes() { return bytes_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The four bytes (B, G, R, A) of a pixel inside the canvas.
  std::uint8_t* pixel(int x, int y) { return &bytes_[(static_cast<std::size_t>(y) * width_ + x) * 4]; }
  const std::uint8_t* pixel(int x, int y) const {
    return &bytes_[(static_cast<std::size_t>(y) * width_ + x) * 4];
  }
  std::array<std::uint8_t, 4> bgra(int x, int y) const {
    const std::uint8_t* p = pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Source-over of one colour on one pixel, in integer arithmetic with truncating divisions.
void blend_pixel(Canvas& canvas, int x, int y, Colour colour);

// Coverage (0 to 1) of the pixel whose centre is (cx, cy) by the rounded rectangle (x, y, w, h)
// with corner radius r, from the rectangle's signed distance.
double round_rect_coverage(double x, double y, double w, double h, double r, double cx, double cy);

// Anti-aliased filled rounded rectangle; radius 0 gives a plain rectangle.
void fill_round_rect(Canvas& canvas, double x, double y, double w, double h, double r, Colour colour);

// Draws a glyph of `size` pixels with its top left at (x, y): the pre-rendered mask 1:1 up to
// 36 pixels (sizes below 12 use the 12-pixel mask), above that the 36-pixel mask scaled
// bilinearly to at most 108 pixels.
void draw_glyph(Canvas& canvas, double x, double y, double size, Glyph glyph, Colour colour);

// Source-over of a premultiplied layer with its top left at (x, y).
void composite_layer(Canvas& destination, const Canvas& layer, int x, int y);

// Multiplies every byte (all four channels) by factor / 255.
void fade_canvas(Canvas& canvas, std::uint8_t factor);

}  // namespace kilu::overlay
