/*
 * Converts small RGBA pictures to and from PNG data URLs with libpng's simplified png_image
 * interface and Base64. Encoding asks libpng for the PNG's size in a first pass and writes it in a
 * second. Decoding checks the prefix, decodes the Base64 and reads the PNG as RGBA.
 */
#include "capture/picker/png_data_url.h"

#include <png.h>

#include <string_view>

#include "base/crypto.h"

namespace kilu::capture {

namespace {
constexpr std::string_view kPrefix = "data:image/png;base64,";
}

std::optional<std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba) {
  if (width < 1 || width > 256 || height < 1 || height > 144) return std::nullopt;
  if (rgba.size() != std::size_t{width} * height * 4) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size it needs; a size of zero is treated as
  // failure.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> file(size);
  if (!png_image_write_to_memory(&image, file.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Trimmed to the size the second pass reports as written.
  file.resize(size);
  return std::string(kPrefix) + base64_encode(std::span<const std::uint8_t>(file));
}

std::optional<RgbaImage> decode_png_data_url(const std::string& url) {
  if (!url.starts_with(kPrefix)) return std::nullopt;
  auto file = base64_decode(std::string_view(url).substr(kPrefix.size()));
  if (!file) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file->data(), file->size())) return std::nullopt;
  // Setting RGBA after the header is read makes libpng convert any stored colour type to 4 bytes a
  // pixel, so PNG_IMAGE_SIZE gives width * height * 4.
  image.format = PNG_FORMAT_RGBA;
  // Pictures over 4096 on a side are refused before the allocation, which bounds the buffer at 64
  // MiB.
  if (image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::nullopt;
  }
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace kilu::capture
