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

// One access unit as the encoder produced it. An encoder may hand a picture's unit back later
// than the call that gave it the picture; `media_time_us` then says which picture it is.
struct EncodedUnit {
  std::vector<std::uint8_t> data;
  std::int64_t media_time_us = 0;  // the media time of the picture it encodes
  bool keyframe = false;           // the encoder marked it as decodable on its own
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // The encoder's name as the statistics show it, e.g. "libx264".
  virtual std::string_view name() const = 0;
  // Whether the encoding runs on dedicated hardware (a GPU's encoder) rather than on the CPU.
  virtual bool hardware() const = 0;
  // The pixel format encode() takes.
  virtual PixelFormat input_format() const = 0;
  // Encodes one picture of the open size. `media_time_us` grows strictly; `keyframe` asks for an
  // instantaneous decoder refresh. Returns the units that came out during the call, oldest first:
  // none when the encoder holds the picture back, several when it catches up.
  virtual Result<std::vector<EncodedUnit>> encode(const FrameView& picture, std::int64_t media_time_us,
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
