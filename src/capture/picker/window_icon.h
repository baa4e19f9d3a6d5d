// Window icons for the picker: a 32 x 32 RGBA picture chosen and scaled from the icons a window
// offers in _NET_WM_ICON (width, height, then width * height ARGB pixels, repeated).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kilu::capture {

inline constexpr std::uint32_t kIconSize = 32;

// The smallest offered icon of at least 32 x 32 (else the largest one), scaled to 32 x 32 by
// nearest pixel, as straight RGBA. Nothing when the data holds no whole icon.
std::optional<std::vector<std::uint8_t>> icon_rgba_from_net_wm_icon(std::span<const std::uint32_t> cardinals);

}  // namespace kilu::capture
