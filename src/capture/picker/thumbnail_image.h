// The picture half of a thumbnail: the size a captured frame is shrunk to, and the PNG data URL
// of the shrunk, opaque picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kilu::capture {

struct ThumbnailSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const ThumbnailSize&) const = default;
};

// Fits w x h into 256 x 144 keeping its shape, never enlarging; each side truncated, rounded down
// to even and raised to 2 when below 3.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The thumbnail of a BGRA frame (rows of `stride` bytes), as a PNG data URL; nothing for a frame
// smaller than 2 x 2 or when encoding fails.
std::optional<std::string> thumbnail_from_bgra(std::uint32_t width, std::uint32_t height, int stride,
                                               const std::uint8_t* bgra);

}  // namespace kilu::capture
