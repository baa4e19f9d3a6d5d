/*
 * Walks the _NET_WM_ICON value list icon by icon and keeps the best one by a fit-then-area rule.
 * It then samples that icon down or up to 32 x 32 by nearest pixel into RGBA bytes.
 */
#include "capture/picker/window_icon.h"

namespace kilu::capture {

std::optional<std::vector<std::uint8_t>> icon_rgba_from_net_wm_icon(
    std::span<const std::uint32_t> cardinals) {
  struct Icon {
    std::uint32_t width = 0, height = 0;
    std::size_t offset = 0;
  };
  std::optional<Icon> best;
  // Whether candidate beats current. An icon of at least 32 x 32 beats a smaller one. Among
  // fitting icons the smaller area wins; among too-small ones the larger area wins. Equal areas
  // keep the earlier icon. For example, 48x48 beats 128x128, and 16x16 loses to 48x48.
  auto better = [](const Icon& candidate, const Icon& current) {
    const bool fits = candidate.width >= kIconSize && candidate.height >= kIconSize;
    const bool current_fits = current.width >= kIconSize && current.height >= kIconSize;
    const auto area = std::uint64_t{candidate.width} * candidate.height;
    const auto current_area = std::uint64_t{current.width} * current.height;
    if (fits != current_fits) return fits;
    return fits ? area < current_area : area > current_area;
  };
  std::size_t pos = 0;
  // Needs room for a width and height pair. pos never passes the size, so the subtraction cannot
  // wrap.
  while (cardinals.size() - pos >= 2) {
    const Icon icon{cardinals[pos], cardinals[pos + 1], pos + 2};
    // A zero side ends the walk but keeps the icons already seen.
    if (icon.width == 0 || icon.height == 0) break;
    const auto pixels = std::uint64_t{icon.width} * icon.height;
    if (pixels > cardinals.size() - icon.offset) break;  // a truncated icon ends the list
    if (!best || better(icon, *best)) best = icon;
    pos = icon.offset + static_cast<std::size_t>(pixels);
  }
  if (!best) return std::nullopt;
  std::vector<std::uint8_t> rgba(std::size_t{kIconSize} * kIconSize * 4);
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    // Nearest row: y * height / 32, so for a 48-high icon, row 31 reads source row 31*48/32 = 46.
    const std::uint64_t sy = std::uint64_t{y} * best->height / kIconSize;
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      const std::uint64_t sx = std::uint64_t{x} * best->width / kIconSize;
      const std::uint32_t argb = cardinals[best->offset + static_cast<std::size_t>(sy * best->width + sx)];
      auto* out = &rgba[(std::size_t{y} * kIconSize + x) * 4];
      // The 32-bit value holds alpha in bits 24-31, red in 16-23, green in 8-15 and blue in 0-7.
      out[0] = static_cast<std::uint8_t>(argb >> 16);
      out[1] = static_cast<std::uint8_t>(argb >> 8);
      out[2] = static_cast<std::uint8_t>(argb);
      out[3] = static_cast<std::uint8_t>(argb >> 24);
    }
  }
  return rgba;
}

}  // namespace kilu::capture
