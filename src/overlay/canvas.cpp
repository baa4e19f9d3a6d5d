/*
 * Draws into a premultiplied BGRA canvas. Every shape reaches the pixels through blend_pixel,
 * which takes one straight colour: fill_round_rect scales the colour's alpha by signed-distance
 * coverage, and draw_glyph scales it by a mask value. composite_layer and fade_canvas work on
 * whole canvases of premultiplied bytes. Each pixel outside the canvas is skipped on its own, so a
 * shape may lie partly off the edge.
 */
#include "overlay/canvas.h"

#include <algorithm>
#include <cmath>

namespace kilu::overlay {

Canvas::Canvas(int width, int height) {
  // A non-positive dimension leaves the width, height and bytes empty, so contains is false for
  // every point.
  if (width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
  bytes_.assign(static_cast<std::size_t>(width) * height * 4, 0);
}

void blend_pixel(Canvas& canvas, int x, int y, Colour colour) {
  if (!canvas.contains(x, y)) return;
  std::uint8_t* p = canvas.pixel(x, y);
  const unsigned a = colour.a;
  auto channel = [a](unsigned source, unsigned old) {
    // Source weighted by alpha plus old weighted by the rest, each product truncated; with a=128,
    // source 255 and old 0, the result is 255*128/255 = 128.
    return static_cast<std::uint8_t>(std::min(255u, source * a / 255 + old * (255 - a) / 255));
  };
  p[0] = channel(colour.b, p[0]);
  p[1] = channel(colour.g, p[1]);
  p[2] = channel(colour.r, p[2]);
  // Alpha accumulates as a + (255 − a)·old/255, so an opaque pixel stays at 255 under any colour.
  p[3] = static_cast<std::uint8_t>(std::min(255u, a + (255 - a) * p[3] / 255));
}

double round_rect_coverage(double x, double y, double w, double h, double r, double cx, double cy) {
  // The offset from the centre is shrunk by the half-size less the radius; the length of its
  // outside part minus r is the distance, which is negative inside.
  double qx = std::abs(cx - (x + w / 2)) - w / 2 + r;
  double qy = std::abs(cy - (y + h / 2)) - h / 2 + r;
  double distance = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
  // Coverage ramps from 1 to 0 over one pixel around the edge: for a 10x10 rectangle at the origin
  // with r=0, centre 0.5 gives distance −0.5 and coverage 1, and centre 10.5 gives 0.5 and
  // coverage 0.
  return std::clamp(0.5 - distance, 0.0, 1.0);
}

void fill_round_rect(Canvas& canvas, double x, double y, double w, double h, double r, Colour colour) {
  const int row_end = static_cast<int>(std::ceil(y + h));
  const int column_end = static_cast<int>(std::ceil(x + w));
  // Rows and columns run from the truncated start to the rounded-up end, clipped to the canvas;
  // coverage takes care of partial pixels.
  for (int row = std::max(static_cast<int>(y), 0); row < std::min(row_end, canvas.height()); ++row) {
    for (int column = std::max(static_cast<int>(x), 0); column < std::min(column_end, canvas.width());
         ++column) {
      double coverage = round_rect_coverage(x, y, w, h, r, column + 0.5, row + 0.5);
      if (coverage <= 0) continue;
      Colour c = colour;
      // Coverage scales the colour's own alpha, truncated; coverage 0.5 of alpha 200 gives 100.
      c.a = static_cast<std::uint8_t>(coverage * colour.a);
      blend_pixel(canvas, column, row, c);
    }
  }
}

namespace {

// The mask is size×size, row-major; each value scales the colour's alpha, and zero values are
// skipped.
void draw_mask(Canvas& canvas, int x, int y, std::span<const std::uint8_t> mask, int size, Colour colour) {
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      unsigned v = mask[static_cast<std::size_t>(row) * size + column];
      if (v == 0) continue;
      Colour c = colour;
      c.a = static_cast<std::uint8_t>(v * colour.a / 255);
      blend_pixel(canvas, x + column, y + row, c);
    }
  }
}

// Bilinear resampling of a square mask, sampling at pixel centres and clamping at the edges.
std::vector<std::uint8_t> scale_mask(std::span<const std::uint8_t> mask, int from, int to) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(to) * to);
  const double ratio = static_cast<double>(from) / to;
  auto at = [&](int row, int column) {
    row = std::clamp(row, 0, from - 1);
    column = std::clamp(column, 0, from - 1);
    return static_cast<double>(mask[static_cast<std::size_t>(row) * from + column]);
  };
  for (int row = 0; row < to; ++row) {
    // Maps output pixel centres to source centres: scaling 36 to 72 gives ratio 0.5, so row 0
    // samples at −0.25, floors to −1, and is clamped to row 0 by at.
    double sy = (row + 0.5) * ratio - 0.5;
    int y0 = static_cast<int>(std::floor(sy));
    double fy = sy - y0;
    for (int column = 0; column < to; ++column) {
      double sx = (column + 0.5) * ratio - 0.5;
      int x0 = static_cast<int>(std::floor(sx));
      double fx = sx - x0;
      double top = at(y0, x0) * (1 - fx) + at(y0, x0 + 1) * fx;
      double bottom = at(y0 + 1, x0) * (1 - fx) + at(y0 + 1, x0 + 1) * fx;
      double value = std::round(top * (1 - fy) + bottom * fy);
      out[static_cast<std::size_t>(row) * to + column] =
          static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
  }
  return out;
}

}  // namespace

void draw_glyph(Canvas& canvas, double x, double y, double size, Glyph glyph, Colour colour) {
  const int rounded = static_cast<int>(std::lround(size));
  const int left = static_cast<int>(x);
  const int top = static_cast<int>(y);
  // Size 20 uses the 20-pixel mask as is; size 40 scales the 36-pixel mask to 40; size 200 is
  // capped at 108.
  if (rounded <= kGlyphMaxSize) {
    const int mask_size = std::clamp(rounded, kGlyphMinSize, kGlyphMaxSize);
    draw_mask(canvas, left, top, glyph_mask(glyph, mask_size), mask_size, colour);
    return;
  }
  const int target = std::min(rounded, 3 * kGlyphMaxSize);
  draw_mask(canvas, left, top, scale_mask(glyph_mask(glyph, kGlyphMaxSize), kGlyphMaxSize, target), target,
            colour);
}

void composite_layer(Canvas& destination, const Canvas& layer, int x, int y) {
  for (int row = 0; row < layer.height(); ++row) {
    for (int column = 0; column < layer.width(); ++column) {
      if (!destination.contains(x + column, y + row)) continue;
      const std::uint8_t* s = layer.pixel(column, row);
      std::uint8_t* d = destination.pixel(x + column, y + row);
      // Layer bytes are already premultiplied, so they are added to what the layer's alpha leaves
      // of the destination; alpha 255 replaces it, and a zero pixel leaves it as it was.
      const unsigned keep = 255u - s[3];
      for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(std::min(255u, d[i] * keep / 255 + s[i]));
    }
  }
}

void fade_canvas(Canvas& canvas, std::uint8_t factor) {
  // Scaling all four bytes alike keeps premultiplied pixels consistent: factor 255 leaves them, 0
  // clears them, and 128 turns 255 into 128.
  for (auto& byte : canvas.bytes()) byte = static_cast<std::uint8_t>(byte * unsigned{factor} / 255);
}

}  // namespace kilu::overlay
