/*
 * Shrinks a captured BGRA frame to fit 256 x 144 with libyuv box filtering, makes it opaque RGBA,
 * and hands it to encode_png.
 */
#include "capture/picker/thumbnail_image.h"

#include <libyuv/scale_argb.h>

#include <vector>

#include "capture/picker/png_data_url.h"

namespace kilu::capture {

namespace {

// Clears the low bit, then raises 0 and 2 to 2: so 0, 1, 2 and 3 all give 2, and 5 gives 4.
std::uint32_t even_side(std::uint64_t side) {
  side &= ~std::uint64_t{1};
  return side < 3 ? 2 : static_cast<std::uint32_t>(side);
}

}  // namespace

ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
  // The scale is min(256 / w, 144 / h, 1), worked out exactly in integers.
  std::uint64_t w = width, h = height;
  if (w > 256 || h > 144) {
    // Compares h/w with 144/256 by cross-multiplying, with no fractions. 1920 x 1080 ties, so the
    // width becomes 256 and the height 1080*256/1920 = 144. 1000 x 1000 gives 144 x 144.
    if (256 * h <= 144 * w) {
      h = h * 256 / w;
      w = 256;
    } else {
      w = w * 144 / h;
      h = 144;
    }
  }
  return {even_side(w), even_side(h)};
}

std::optional<std::string> thumbnail_from_bgra(std::uint32_t width, std::uint32_t height, int stride,
                                               const std::uint8_t* bgra) {
  // The stride must cover a full row of 4-byte pixels.
  if (width < 2 || height < 2 || bgra == nullptr || stride < static_cast<int>(width * 4)) return std::nullopt;
  if (width > 16384 || height > 16384) return std::nullopt;
  const auto size = thumbnail_size(width, height);
  std::vector<std::uint8_t> scaled(std::size_t{size.width} * size.height * 4);
  // libyuv's "ARGB" is B, G, R, A in memory, the frame's byte order.
  if (libyuv::ARGBScale(bgra, stride, static_cast<int>(width), static_cast<int>(height), scaled.data(),
                        static_cast<int>(size.width * 4), static_cast<int>(size.width),
                        static_cast<int>(size.height), libyuv::kFilterBox) != 0) {
    return std::nullopt;
  }
  // Swaps B and R into RGBA order and sets alpha to 255, so the PNG is opaque whatever the frame's
  // alpha bytes hold.
  for (std::size_t i = 0; i < scaled.size(); i += 4) {
    std::swap(scaled[i], scaled[i + 2]);
    scaled[i + 3] = 255;
  }
  // encode_png's 256 x 144 limit holds here because thumbnail_size never exceeds it.
  return encode_png(size.width, size.height, scaled);
}

}  // namespace kilu::capture
