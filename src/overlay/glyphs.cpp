/*
 * Returns a glyph's mask from the generated table, where each glyph holds its masks for sizes 12
 * to 36 one after another, smallest first.
 */
#include "overlay/glyphs.h"

#include <algorithm>

namespace kilu::overlay {
namespace detail {
// Defined in the source that tools/overlay_icons generates.
extern const std::uint8_t kGlyphMasks[kGlyphCount][kGlyphBytes];
}  // namespace detail

std::span<const std::uint8_t> glyph_mask(Glyph glyph, int size) {
  size = std::clamp(size, kGlyphMinSize, kGlyphMaxSize);
  std::size_t offset = 0;
  // The offset adds the squares of the smaller sizes: size 14 starts at 144 + 169 = 313.
  for (int s = kGlyphMinSize; s < size; ++s) offset += static_cast<std::size_t>(s) * s;
  const std::uint8_t* masks = detail::kGlyphMasks[static_cast<int>(glyph)];
  return {masks + offset, static_cast<std::size_t>(size) * size};
}

}  // namespace kilu::overlay
