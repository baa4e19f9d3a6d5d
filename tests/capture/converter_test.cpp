// FrameConverter over libyuv: sizes, colours and the copy path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/frame_converter.h"

namespace kilu::capture {
namespace {

// A BGRA picture of one colour per vertical half: left (b, g, r), right another.
struct Picture {
  // Pixel size; bytes are packed at 4 bytes per pixel with no row padding.
  std::uint32_t w, h;
  std::vector<std::uint8_t> bytes;
  FrameView view() const {
    FrameView v;
    v.format = PixelFormat::bgra;
    v.width = w;
    v.height = h;
    v.planes[0] = bytes.data();
    v.strides[0] = static_cast<int>(w * 4);
    return v;
  }
};

// Columns x < w/2 take the left colour; alpha is always 255.
Picture halves(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> left,
               std::array<std::uint8_t, 3> right) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto& c = x < w / 2 ? left : right;
      std::uint8_t* px = &p.bytes[(std::size_t(y) * w + x) * 4];
      px[0] = c[0], px[1] = c[1], px[2] = c[2], px[3] = 255;
    }
  }
  return p;
}

TEST(FrameConverter, ScalesAndConvertsToStudioRangeYuv) {
  // Left white, right pure red (BGRA byte order).
  const Picture in = halves(64, 32, {255, 255, 255}, {0, 0, 255});
  for (PixelFormat format : {PixelFormat::i420, PixelFormat::nv12}) {
    // 64×32 input scaled to 32×16 output in the given format.
    auto c = new_frame_converter(64, 32, 32, 16, format);
    ASSERT_TRUE(c) << c.message();
    EXPECT_FALSE((*c)->copy_only());
    ASSERT_TRUE(convert_frame(**c, in.view()));
    const FrameView out = (*c)->output();
    ASSERT_EQ(out.width, 32u);
    ASSERT_EQ(out.height, 16u);
    // BT.601 studio range: white Y 235, red Y 81; red's V (Cr) is 240.
    EXPECT_NEAR(out.planes[0][8 * out.strides[0] + 4], 235, 2);
    EXPECT_NEAR(out.planes[0][8 * out.strides[0] + 28], 81, 2);
    // Chroma is halved in both directions: row 4, column 14 lies in the red half, which starts at
    // 8. NV12 interleaves U and V, so V sits at byte 2·14+1.
    const std::uint8_t v_red = format == PixelFormat::i420 ? out.planes[2][4 * out.strides[2] + 14]
                                                           : out.planes[1][4 * out.strides[1] + 14 * 2 + 1];
    EXPECT_NEAR(v_red, 240, 3);
  }
}

// Same size and BGRA output: the converter only copies, so the output bytes equal the input bytes.
TEST(FrameConverter, SameSizeBgraOnlyCopies) {
  const Picture in = halves(16, 8, {1, 2, 3}, {4, 5, 6});
  auto c = new_frame_converter(16, 8, 16, 8, PixelFormat::bgra);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->copy_only());
  ASSERT_TRUE(convert_frame(**c, in.view()));
  const FrameView out = (*c)->output();
  EXPECT_EQ(0, std::memcmp(out.planes[0], in.bytes.data(), in.bytes.size()));
}

TEST(FrameConverter, I420ToNv12KeepsThePicture) {
  const Picture in = halves(32, 16, {0, 255, 0}, {255, 0, 0});
  auto yuv = new_frame_converter(32, 16, 32, 16, PixelFormat::i420);
  auto nv12 = new_frame_converter(32, 16, 32, 16, PixelFormat::nv12);
  ASSERT_TRUE(yuv && nv12);
  ASSERT_TRUE(convert_frame(**yuv, in.view()));
  // I420 output fed to the NV12 converter; luma rows must match, and NV12's interleaved chroma
  // must equal I420's U and V on the first chroma row.
  ASSERT_TRUE(convert_frame(**nv12, (*yuv)->output()));
  const FrameView a = (*yuv)->output(), b = (*nv12)->output();
  for (int y = 0; y < 16; ++y) {
    EXPECT_EQ(0, std::memcmp(a.planes[0] + y * a.strides[0], b.planes[0] + y * b.strides[0], 32));
  }
  for (int x = 0; x < 16; ++x) {
    EXPECT_EQ(a.planes[1][x], b.planes[1][2 * x]);
    EXPECT_EQ(a.planes[2][x], b.planes[1][2 * x + 1]);
  }
}

TEST(FrameConverter, RefusesBadGeometry) {
  // A zero input width, an odd width for YUV output, and a frame wider than configured (18 against
  // 16) are all refused.
  EXPECT_FALSE(new_frame_converter(0, 10, 10, 10, PixelFormat::bgra));
  EXPECT_FALSE(new_frame_converter(10, 10, 9, 10, PixelFormat::i420));  // odd YUV width
  auto c = new_frame_converter(16, 8, 16, 8, PixelFormat::i420);
  ASSERT_TRUE(c);
  const Picture wrong = halves(18, 8, {0, 0, 0}, {0, 0, 0});
  EXPECT_FALSE(convert_frame(**c, wrong.view()));
}

TEST(FrameConverter, BusyFlagIsHeldByTheLease) {
  auto c = new_frame_converter(4, 4, 4, 4, PixelFormat::bgra);
  ASSERT_TRUE(c);
  std::shared_ptr<FrameConverter> conv = *c;
  // try_take marks the converter busy and fails while it is busy; a lease keeps it busy through a
  // move, and busy clears once the leases are destroyed.
  ASSERT_TRUE(conv->try_take());
  EXPECT_FALSE(conv->try_take());
  {
    FrameLease lease(conv);
    FrameLease moved = std::move(lease);
    EXPECT_TRUE(conv->busy());
  }
  EXPECT_FALSE(conv->busy());
}

}  // namespace
}  // namespace kilu::capture
