// One open video encoder for one codec at one size, frame rate and bitrate. Implementations sit in
// platform files (avcodec_encoder.cpp); the encoder thread only sees this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "capture/frame_converter.h"
#include "capture/media_types.h"

namespace kilu::capture {

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // The encoder's name as the statistics show it, e.g. "libx264".
  virtual std::string_view name() const = 0;
  // The pixel format encode() takes.
  virtual PixelFormat input_format() const = 0;
  // Encodes one picture of the open size. `media_time_us` grows strictly; `keyframe` forces an
  // instantaneous decoder refresh. Returns the access unit (possibly empty).
  virtual Result<std::vector<std::uint8_t>> encode(const FrameView& picture, std::int64_t media_time_us,
                                                   bool keyframe) = 0;
};

struct EncoderConfig {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
  bool operator==(const EncoderConfig&) const = default;
};

// Opens an encoder for (config, kind) or says why none could be opened.
using VideoEncoderOpener =
    std::function<Result<std::unique_ptr<VideoEncoder>>(const EncoderConfig&, CodecKind)>;

}  // namespace kilu::capture
