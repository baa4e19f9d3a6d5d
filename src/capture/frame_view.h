// A borrowed picture in one of the pixel formats that capture, conversion and the encoders share.
#pragma once

#include <array>
#include <cstdint>

namespace kilu::capture {

// bgra: 4 bytes per pixel in memory order B, G, R, A (X11's 32-bit TrueColor layout).
// i420: Y plane, then U and V at half size. nv12: Y plane, then interleaved UV at half size.
enum class PixelFormat { bgra, i420, nv12 };

// Planes and their strides (bytes per row); unused planes are null. The pixels belong to whoever
// handed the view out.
struct FrameView {
  PixelFormat format = PixelFormat::bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<const std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
};

}  // namespace kilu::capture
