// The Opus encoder of the audio thread: 48 kHz stereo, general audio, 128 kbit/s, one packet per
// 20 ms block of interleaved floats.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "capture/audio/audio_mix.h"

struct OpusEncoder;

namespace kilu::capture::audio {

class OpusBlockEncoder {
 public:
  // Fails with "opus_encoder_create: <text>" or "opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST): <text>".
  static Result<OpusBlockEncoder> create();

  // One packet of at most 4000 bytes, or "opus_encode_float: <text>".
  Result<std::vector<std::uint8_t>> encode(std::span<const float, kBlockSamples> block);

 private:
  struct Destroy {
    void operator()(OpusEncoder* encoder) const;
  };
  explicit OpusBlockEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
  std::unique_ptr<OpusEncoder, Destroy> encoder_;
  std::vector<unsigned char> output_ = std::vector<unsigned char>(4000, 0);
};

}  // namespace kilu::capture::audio
