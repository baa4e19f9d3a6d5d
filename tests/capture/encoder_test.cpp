// The software encoders of this machine, fed moving pictures that need more bits than they get:
// the bits they send match the target, and each unit's keyframe mark and picture time come from
// the encoder's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/avcodec_encoder.h"

namespace kilu::capture {
namespace {

constexpr std::uint32_t kWidth = 320, kHeight = 180, kFps = 30, kBitrate = 150'000;
constexpr int kFrames = 150;
constexpr int kForcedAt = 91;

// An I420 view of a luma plane and one grey chroma plane used for both colour planes.
FrameView i420_view(const std::vector<std::uint8_t>& luma, const std::vector<std::uint8_t>& chroma,
                    std::uint32_t width, std::uint32_t height) {
  FrameView v;
  v.format = PixelFormat::i420;
  v.width = width;
  v.height = height;
  v.planes = {luma.data(), chroma.data(), chroma.data()};
  v.strides = {int(width), int(width / 2), int(width / 2)};
  return v;
}

// An I420 picture of noise that moves by a few pixels each frame, with slowly changing colour.
class MovingNoise {
 public:
  MovingNoise() : texture_(std::size_t(kWidth) * 2 * kHeight), chroma_(kWidth / 2 * kHeight / 2) {
    // Blocks of 8 x 8 pixels of random grey: detail that compresses, but not into the budget.
    std::vector<std::uint8_t> blocks(texture_.size() / 64);
    std::uint32_t seed = 12345;
    for (auto& b : blocks) {
      seed = seed * 1664525 + 1013904223;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    const std::size_t row = std::size_t(kWidth) * 2;
    for (std::size_t i = 0; i < texture_.size(); ++i)
      texture_[i] = blocks[(i / row / 8) * (row / 8) + i % row / 8];
  }
  FrameView picture(int index) {
    const std::size_t shift = std::size_t(index) * 5 % kWidth;
    luma_.resize(std::size_t(kWidth) * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::copy_n(&texture_[y * kWidth * 2 + shift], kWidth, &luma_[y * kWidth]);
    }
    std::fill(chroma_.begin(), chroma_.end(), static_cast<std::uint8_t>(100 + index % 50));
    return i420_view(luma_, chroma_, kWidth, kHeight);
  }

 private:
  std::vector<std::uint8_t> texture_, luma_, chroma_;
};

std::int64_t media_time(int index) {
  return std::int64_t(index) * 1'000'000 / kFps;
}

class SoftwareEncoder : public ::testing::TestWithParam<std::pair<const char*, CodecKind>> {};

TEST_P(SoftwareEncoder, SendsTheTargetBitrateAndMarksKeyframesFromItsOutput) {
  const auto [backend, kind] = GetParam();
  auto opened = open_encoder_backend(backend, {kWidth, kHeight, kFps, kBitrate}, kind);
  ASSERT_TRUE(opened) << opened.message();
  VideoEncoder& encoder = **opened;
  EXPECT_EQ(encoder.name(), backend);
  EXPECT_FALSE(encoder.hardware());

  MovingNoise source;
  std::vector<EncodedUnit> units;
  for (int i = 0; i < kFrames; ++i) {
    auto out = encoder.encode(source.picture(i), media_time(i), i == 0 || i == kForcedAt);
    ASSERT_TRUE(out) << out.message();
    for (auto& unit : *out) units.push_back(std::move(unit));
  }
  // No lookahead: every picture's unit is out by the time the next picture is given.
  ASSERT_GE(units.size(), std::size_t(kFrames - 1));
  std::uint64_t bits = 0;
  int counted = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i].media_time_us, media_time(int(i)));
    EXPECT_EQ(units[i].keyframe, i == 0 || i == kForcedAt);
    // After the first second, once the rate control has settled.
    if (i >= kFps) {
      bits += units[i].data.size() * 8;
      ++counted;
    }
  }
  const double achieved = double(bits) * kFps / counted;
  EXPECT_NEAR(achieved, kBitrate, kBitrate * 0.1) << backend;
}

INSTANTIATE_TEST_SUITE_P(Backends, SoftwareEncoder,
                         ::testing::Values(std::pair{"libx264", CodecKind::h264},
                                           std::pair{"libaom-av1", CodecKind::av1}),
                         [](const auto& info) {
                           return std::string(info.param.second == CodecKind::h264 ? "H264" : "AV1");
                         });

// AV1 is tried on the hardware encoders alone unless the software-AV1 setting is on; H.264 keeps
// libx264 either way, so a machine without a hardware encoder can still share.
TEST(EncoderBackends, SoftwareAv1OnlyWithTheSetting) {
  using Names = std::vector<std::string>;
  const struct {
    CodecKind kind;
    bool software_av1;
    Names backends;
  } cases[] = {
      {CodecKind::h264, false, {"h264_nvenc", "h264_vaapi", "libx264"}},
      {CodecKind::h264, true, {"h264_nvenc", "h264_vaapi", "libx264"}},
      {CodecKind::av1, false, {"av1_nvenc", "av1_vaapi"}},
      {CodecKind::av1, true, {"av1_nvenc", "av1_vaapi", "libaom-av1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(codec_name(c.kind)) + (c.software_av1 ? " with" : " without"));
    EXPECT_EQ(video_encoder_backends(c.kind, c.software_av1), c.backends);
  }
}

// At 1080p60 AV1 runs with its tiles and the lighter tool set: it opens, gives one unit per
// picture at once, and a forced keyframe in the middle of the stream comes out as a keyframe.
TEST(Av1FullHd, OneUnitPerPictureAndForcedKeyframes) {
  constexpr std::uint32_t w = 1920, h = 1080;
  auto opened = open_encoder_backend("libaom-av1", {w, h, 60, 12'000'000}, CodecKind::av1);
  ASSERT_TRUE(opened) << opened.message();
  std::vector<std::uint8_t> luma(std::size_t(w) * h), chroma(std::size_t(w / 2) * (h / 2), 128);
  const bool forced[] = {true, false, false, true, false};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    for (std::size_t p = 0; p < luma.size(); ++p)
      luma[p] = static_cast<std::uint8_t>((p % w + p / w) * 3 + i * 17);
    auto out = (*opened)->encode(i420_view(luma, chroma, w, h), i * 16'667, forced[i]);
    ASSERT_TRUE(out) << out.message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->front().keyframe, forced[i]);
    EXPECT_EQ(out->front().media_time_us, i * 16'667);
  }
}

}  // namespace
}  // namespace kilu::capture
