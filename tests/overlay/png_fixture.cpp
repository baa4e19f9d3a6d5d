/*
 * Turns a painted canvas into straight-alpha RGBA, then either rewrites the named PNG fixture
 * (when KILU_UPDATE_FIXTURES is exactly "1") or loads the fixture and compares it pixel by pixel.
 * Paths come from KILU_SOURCE_DIR and KILU_BINARY_DIR, falling back to the working directory. The
 * actual image and, when the sizes match, a diff image are written to the build folder only on a
 * failure, and the assertion message gives their paths.
 */
#include "overlay/png_fixture.h"

#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kilu::overlay::testing {
namespace {

namespace fs = std::filesystem;

// Pixels are stored row by row, four bytes each in R, G, B, A order, so rgba holds width * height
// * 4 bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

Image straight_rgba(const Canvas& canvas) {
  Image image{canvas.width(), canvas.height(), {}};
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      auto [b, g, r, a] = canvas.bgra(x, y);
      // Undoes the premultiplication with rounding: with a = 128 and a stored 64, (64 * 255 + 64)
      // / 128 gives 128. The result is clamped to 255, and a fully transparent pixel gets colour
      // 0.
      auto straight = [a = a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2u) / a); };
      image.rgba.insert(image.rgba.end(),
                        {static_cast<std::uint8_t>(straight(r)), static_cast<std::uint8_t>(straight(g)),
                         static_cast<std::uint8_t>(straight(b)), a});
    }
  }
  return image;
}

bool write_png(const fs::path& path, const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  fs::create_directories(path.parent_path());
  // A row stride of 0 lets libpng derive it from the width and format. create_directories above
  // lets the first write into a new fixtures or output folder succeed.
  bool ok = png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

bool read_png(const fs::path& path, Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  // The format is set after the header is read and before PNG_IMAGE_SIZE, so any stored PNG is
  // converted to RGBA and the buffer is sized for four bytes per pixel.
  png.format = PNG_FORMAT_RGBA;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgba.assign(PNG_IMAGE_SIZE(png), 0);
  bool ok = png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

// An unset variable and an empty one both fall back.
fs::path env_path(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path(fallback);
}

}  // namespace

::testing::AssertionResult matches_fixture(const Canvas& canvas, const std::string& name) {
  const fs::path fixture = env_path("KILU_SOURCE_DIR", ".") / "tests/overlay/fixtures" / (name + ".png");
  const fs::path out_dir = env_path("KILU_BINARY_DIR", ".") / "tests/overlay";
  const Image actual = straight_rgba(canvas);

  const char* update = std::getenv("KILU_UPDATE_FIXTURES");
  // In update mode the canvas is written and accepted without any comparison.
  if (update != nullptr && std::string(update) == "1") {
    if (!write_png(fixture, actual)) return ::testing::AssertionFailure() << "cannot write " << fixture;
    std::cout << "fixture rewritten: " << fixture.string() << "\n";
    return ::testing::AssertionSuccess();
  }

  const fs::path actual_path = out_dir / (name + ".actual.png");
  Image expected;
  if (!read_png(fixture, expected)) {
    write_png(actual_path, actual);
    return ::testing::AssertionFailure()
           << "no fixture " << fixture.string() << "; the painted image is " << actual_path.string()
           << " (run with KILU_UPDATE_FIXTURES=1 to accept it)";
  }
  // The sizes must match before the loop below, which indexes the fixture with the actual image's
  // length.
  if (expected.width != actual.width || expected.height != actual.height) {
    write_png(actual_path, actual);
    return ::testing::AssertionFailure()
           << name << ": painted " << actual.width << " x " << actual.height << ", fixture " << expected.width
           << " x " << expected.height << "; actual image: " << actual_path.string();
  }
  // The diff shows differing pixels in red over a faint copy of the fixture.
  Image diff{actual.width, actual.height, std::vector<std::uint8_t>(actual.rgba.size())};
  std::size_t differing = 0;
  int largest = 0;
  for (std::size_t i = 0; i < actual.rgba.size(); i += 4) {
    // A pixel's delta is its largest channel difference; largest keeps the worst over the whole
    // image for the message.
    int delta = 0;
    for (std::size_t c = 0; c < 4; ++c)
      delta = std::max(delta, std::abs(actual.rgba[i + c] - expected.rgba[i + c]));
    largest = std::max(largest, delta);
    // Differing pixels become opaque pure red, with green and blue left at the zero the buffer
    // starts with. Matching ones become the fixture's grey average at a quarter of its alpha.
    if (delta != 0) {
      ++differing;
      diff.rgba[i] = 255;
      diff.rgba[i + 3] = 255;
    } else {
      std::uint8_t grey =
          static_cast<std::uint8_t>((expected.rgba[i] + expected.rgba[i + 1] + expected.rgba[i + 2]) / 3);
      diff.rgba[i] = diff.rgba[i + 1] = diff.rgba[i + 2] = grey;
      diff.rgba[i + 3] = static_cast<std::uint8_t>(expected.rgba[i + 3] / 4);
    }
  }
  // Nothing is written when every pixel matches.
  if (differing == 0) return ::testing::AssertionSuccess();
  const fs::path diff_path = out_dir / (name + ".diff.png");
  write_png(actual_path, actual);
  write_png(diff_path, diff);
  return ::testing::AssertionFailure()
         << name << ": " << differing << " pixels differ (by up to " << largest
         << "); actual: " << actual_path.string() << ", diff: " << diff_path.string();
}

}  // namespace kilu::overlay::testing
