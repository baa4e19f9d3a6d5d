// The overlay's built-in icons: fourteen monochrome glyphs, each pre-rendered as an 8-bit
// coverage mask for every size from 12 to 36 pixels (the masks are drawn by
// tools/overlay_icons at build time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kilu::overlay {

// Thirteen glyphs have the indexes below; the eye is reached by name only.
enum class Glyph : int {
  monitor = 0,
  camera = 1,
  camera_off = 2,  // crossed-out camera
  chevron_down = 3,
  grid = 4,  // 2 x 2 squares
  circular_arrow = 5,
  cross = 6,
  gear = 7,
  push_pin = 8,
  eye_off = 9,  // crossed-out eye
  people = 10,  // two people
  chevron_left = 11,
  chevron_right = 12,
  eye = 13,
};

inline constexpr int kGlyphCount = 14;
inline constexpr int kGlyphMinSize = 12;
inline constexpr int kGlyphMaxSize = 36;
inline constexpr std::size_t kGlyphBytes = 15700;  // the squares of 12 to 36, added up

// The size x size mask of a glyph, rows top to bottom; `size` is clamped to 12..36.
std::span<const std::uint8_t> glyph_mask(Glyph glyph, int size);

}  // namespace kilu::overlay
