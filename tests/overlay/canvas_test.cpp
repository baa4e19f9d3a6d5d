#include "overlay/canvas.h"

#include <gtest/gtest.h>
#include <cmath>

#include "overlay/fake_text.h"
#include "overlay/text.h"

namespace kilu::overlay {
namespace {

using Bgra = std::array<std::uint8_t, 4>;

Canvas one_pixel(Bgra value) {
  Canvas canvas(1, 1);
  std::copy(value.begin(), value.end(), canvas.pixel(0, 0));
  return canvas;
}

TEST(OverlayCanvas, BlendPixelFollowsIntegerSourceOver) {
  struct Case {
    Bgra old;
    Colour colour;
    Bgra expected;
  } cases[] = {
      {{0, 0, 0, 0}, rgb(0xff8000), {0, 128, 255, 255}},                 // opaque replaces
      {{10, 20, 30, 40}, rgb(0xffffff, 0), {10, 20, 30, 40}},            // alpha 0 changes nothing
      {{0, 0, 0, 255}, rgb(0xffffff, 128), {128, 128, 128, 255}},        // opaque stays opaque
      {{100, 100, 100, 200}, rgb(0xc86432, 100), {79, 99, 138, 221}},    // truncating divisions
      {{255, 255, 255, 255}, rgb(0xffffff, 254), {255, 255, 255, 255}},  // clamped at 255
  };
  for (const auto& c : cases) {
    Canvas canvas = one_pixel(c.old);
    blend_pixel(canvas, 0, 0, c.colour);
    EXPECT_EQ(canvas.bgra(0, 0), c.expected) << int(c.colour.a);
  }
  Canvas canvas(2, 2);
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}}) blend_pixel(canvas, x, y, rgb(0xffffff));
  for (auto byte : canvas.bytes()) EXPECT_EQ(byte, 0);
}

TEST(OverlayCanvas, RoundRectCoversHalfPixelsAndMakesDiscs) {
  // A plain rectangle starting at a half pixel: its edge pixels are half covered.
  Canvas strip(4, 2);
  fill_round_rect(strip, 0.5, 0, 2, 1, 0, rgb(0xffffff));
  EXPECT_EQ(strip.bgra(0, 0)[3], 127);
  EXPECT_EQ(strip.bgra(1, 0)[3], 255);
  EXPECT_EQ(strip.bgra(2, 0)[3], 127);
  EXPECT_EQ(strip.bgra(3, 0)[3], 0);
  EXPECT_EQ(strip.bgra(1, 1)[3], 0);

  // A square with half its side as radius is a disc: coverage by the distance to the centre.
  Canvas disc(12, 12);
  fill_round_rect(disc, 1, 1, 10, 10, 5, rgb(0x417069, 200));
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 12; ++x) {
      double coverage = std::clamp(0.5 - (std::hypot(x + 0.5 - 6, y + 0.5 - 6) - 5), 0.0, 1.0);
      EXPECT_NEAR(disc.bgra(x, y)[3], coverage * 200, 1.0) << x << "," << y;
    }
  }
  // Fully covered pixels get the colour's own alpha, premultiplied.
  EXPECT_EQ(disc.bgra(6, 6), (Bgra{0x69 * 200 / 255, 0x70 * 200 / 255, 0x41 * 200 / 255, 200}));

  // Partly outside the canvas: the inside part is drawn, nothing else happens.
  Canvas corner(3, 3);
  fill_round_rect(corner, -5, -5, 7, 7, 0, rgb(0xffffff));
  EXPECT_EQ(corner.bgra(1, 1)[3], 255);
  EXPECT_EQ(corner.bgra(2, 2)[3], 0);
}

Canvas glyph_canvas(double size, Glyph glyph, int canvas_size = 120) {
  Canvas canvas(canvas_size, canvas_size);
  draw_glyph(canvas, 0, 0, size, glyph, rgb(0xffffff));
  return canvas;
}

// The smallest square from the top left that holds every drawn pixel.
int ink_extent(const Canvas& canvas) {
  int extent = 0;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      if (canvas.bgra(x, y)[3] != 0) extent = std::max({extent, x + 1, y + 1});
    }
  }
  return extent;
}

bool equals_mask(const Canvas& canvas, Glyph glyph, int size) {
  auto mask = glyph_mask(glyph, size);
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      int expected = (x < size && y < size) ? mask[y * size + x] : 0;
      if (canvas.bgra(x, y)[3] != expected) return false;
    }
  }
  return true;
}

TEST(OverlayGlyphs, SizesUpTo36AreCopiedAndLargerOnesScaled) {
  EXPECT_TRUE(equals_mask(glyph_canvas(20, Glyph::gear), Glyph::gear, 20));
  EXPECT_TRUE(equals_mask(glyph_canvas(10, Glyph::gear), Glyph::gear, 12));
  EXPECT_TRUE(equals_mask(glyph_canvas(36.4, Glyph::monitor), Glyph::monitor, 36));
  EXPECT_TRUE(equals_mask(glyph_canvas(20.5, Glyph::eye), Glyph::eye, 21));  // rounded half up

  struct Case {
    double size;
    int min_extent, max_extent;
  } scaled[] = {{48, 40, 48}, {36.5, 31, 37}, {108, 90, 108}, {400, 90, 108}};
  for (const auto& c : scaled) {
    int extent = ink_extent(glyph_canvas(c.size, Glyph::grid, 200));
    EXPECT_GE(extent, c.min_extent) << c.size;
    EXPECT_LE(extent, c.max_extent) << c.size;
  }

  // The colour's alpha scales the mask.
  Canvas faint(36, 36);
  draw_glyph(faint, 0, 0, 14, Glyph::cross, rgb(0xd7e1eb, 200));
  auto mask = glyph_mask(Glyph::cross, 14);
  for (int i = 0; i < 14 * 14; ++i) EXPECT_EQ(faint.bgra(i % 14, i / 14)[3], mask[i] * 200 / 255);
}

TEST(OverlayGlyphs, EveryGlyphHasInkAtEverySizeAndTheSetIsInOrder) {
  for (int g = 0; g < kGlyphCount; ++g) {
    for (int size = kGlyphMinSize; size <= kGlyphMaxSize; ++size) {
      auto mask = glyph_mask(static_cast<Glyph>(g), size);
      ASSERT_EQ(mask.size(), static_cast<std::size_t>(size * size));
      EXPECT_GT(*std::max_element(mask.begin(), mask.end()), 150) << g << " at " << size;
    }
  }
  // The left and right chevrons are mirror images; the crossed-out glyphs add a slash.
  auto left = glyph_mask(Glyph::chevron_left, 24);
  auto right = glyph_mask(Glyph::chevron_right, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) EXPECT_NEAR(left[y * 24 + x], right[y * 24 + 23 - x], 2);
  }
  auto corner_ink = [](Glyph glyph) { return glyph_mask(glyph, 24)[2 * 24 + 2]; };
  EXPECT_GT(corner_ink(Glyph::camera_off), corner_ink(Glyph::camera));
  EXPECT_GT(corner_ink(Glyph::eye_off), corner_ink(Glyph::eye));
}

TEST(OverlayCanvas, CompositeLayerIsSourceOverOfPremultipliedBytes) {
  Canvas destination(3, 1);
  std::fill(destination.bytes().begin(), destination.bytes().end(), 100);
  Canvas layer(2, 1);
  const Bgra half = {50, 0, 0, 128};
  std::copy(half.begin(), half.end(), layer.pixel(0, 0));
  std::copy(half.begin(), half.end(), layer.pixel(1, 0));
  composite_layer(destination, layer, -1, 0);  // the first layer pixel falls outside
  EXPECT_EQ(destination.bgra(0, 0), (Bgra{99, 49, 49, 177}));
  EXPECT_EQ(destination.bgra(1, 0), (Bgra{100, 100, 100, 100}));

  Canvas full(1, 1);
  std::fill(full.bytes().begin(), full.bytes().end(), 255);
  Canvas saturated = one_pixel({200, 200, 200, 255});
  composite_layer(saturated, full, 0, 0);
  EXPECT_EQ(saturated.bgra(0, 0), (Bgra{255, 255, 255, 255}));
}

TEST(OverlayCanvas, FadeScalesEveryByte) {
  Canvas canvas = one_pixel({255, 128, 1, 255});
  fade_canvas(canvas, 230);
  EXPECT_EQ(canvas.bgra(0, 0), (Bgra{230, 115, 0, 230}));
}

// A renderer that hands back fixed coverage values, to check the blending of text exactly.
class PatternRenderer : public TextRenderer {
 public:
  int text_width(std::string_view text, int px) override {
    last_px = px;
    return static_cast<int>(text.size()) * 3 - 1;
  }
  std::vector<std::uint8_t> render_text(std::string_view, int width, int height, int px) override {
    last_px = px;
    last_box = {width, height};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height, 0);
    out[0] = 255;
    out[1] = 128;
    return out;
  }
  int last_px = 0;
  std::pair<int, int> last_box{0, 0};
};

TEST(OverlayText, MeasureAndDrawUseWholePixelFontsAndBlendCoverage) {
  PatternRenderer renderer;
  EXPECT_EQ(measure_text(renderer, "", 12), 0);
  EXPECT_EQ(measure_text(renderer, "abc", 16.5), 9);  // width 8, plus one
  EXPECT_EQ(renderer.last_px, 16);

  Canvas canvas(10, 10);
  draw_text(canvas, renderer, "x", 2.7, 3.2, 4.1, 5.0, 18.9, rgb(0xffffff, 200));
  EXPECT_EQ(renderer.last_box, (std::pair{5, 5}));  // the box is rounded up
  EXPECT_EQ(renderer.last_px, 18);
  EXPECT_EQ(canvas.bgra(2, 3)[3], 200);  // coverage 255 at alpha 200
  EXPECT_EQ(canvas.bgra(3, 3)[3], 100);  // 128 x 200 / 255
  EXPECT_EQ(canvas.bgra(4, 3)[3], 0);

  Canvas untouched(10, 10);
  draw_text(untouched, renderer, "", 0, 0, 10, 10, 12, rgb(0xffffff));
  for (auto byte : untouched.bytes()) EXPECT_EQ(byte, 0);
}

TEST(OverlayText, StandInEndsTextThatDoesNotFitWithAnEllipsis) {
  testing::FakeTextRenderer fake;
  const int px = 12;  // advance 7
  EXPECT_EQ(measure_text(fake, "abcdef", px), 43);
  auto fits = fake.render_text("abc", 43, 20, px);
  auto cut = fake.render_text("abcdefghij", 30, 20, px);
  // Three characters fit before the ellipsis in 30 pixels; the fourth cell holds the dots.
  EXPECT_EQ(std::vector<std::uint8_t>(cut.begin(), cut.begin() + 21),
            std::vector<std::uint8_t>(fits.begin(), fits.begin() + 21));
}

}  // namespace
}  // namespace kilu::overlay
