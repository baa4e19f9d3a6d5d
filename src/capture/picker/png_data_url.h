// Small pictures for the source picker as PNG data URLs: thumbnails and window icons.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kilu::capture {

// "data:image/png;base64," and the standard Base64 of a PNG of `width` x `height` RGBA pixels
// (rows top to bottom). Only 1..256 x 1..144 pixels and exactly width * height * 4 bytes are
// accepted; otherwise, or when the encoder fails, nothing.
std::optional<std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba);

// The pixels of a PNG data URL as RGBA, for checks: nothing when it is not one.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<RgbaImage> decode_png_data_url(const std::string& url);

}  // namespace kilu::capture
