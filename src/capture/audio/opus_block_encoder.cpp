/*
 * Wraps a libopus encoder in a move-only owner. create makes and configures the encoder, and
 * encode turns one 960-frame stereo block into a packet through a reused 4000-byte scratch buffer.
 * Each error carries the call's name and the library's text for the code.
 */
#include "capture/audio/opus_block_encoder.h"

#include <opus/opus.h>

#include <string>

namespace kilu::capture::audio {

namespace {

Error opus_failure(const char* call, int code) {
  // opus_strerror knows the codes 0 to -7; anything below is reported as -8.
  return error_with_detail(call, opus_strerror(code < -7 ? -8 : code));
}

}  // namespace

void OpusBlockEncoder::Destroy::operator()(OpusEncoder* encoder) const {
  opus_encoder_destroy(encoder);
}

Result<OpusBlockEncoder> OpusBlockEncoder::create() {
  int code = OPUS_OK;
  OpusEncoder* raw =
      opus_encoder_create(static_cast<opus_int32>(kAudioRate), 2, OPUS_APPLICATION_AUDIO, &code);
  // A null encoder with an OK code is reported as an allocation failure, so the caller always
  // receives an error text.
  if (code != OPUS_OK || raw == nullptr) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return opus_failure("opus_encoder_create", code == OPUS_OK ? OPUS_ALLOC_FAIL : code);
  }
  // The encoder is owned before the bitrate call, so a failing ctl destroys it on return.
  OpusBlockEncoder encoder(raw);
  code = opus_encoder_ctl(raw, OPUS_SET_BITRATE(128000));
  if (code != OPUS_OK) return opus_failure("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", code);
  return encoder;
}

Result<std::vector<std::uint8_t>> OpusBlockEncoder::encode(std::span<const float, kBlockSamples> block) {
  // The frame count is per channel: 960 frames of 2 interleaved samples each.
  const opus_int32 n = opus_encode_float(encoder_.get(), block.data(), static_cast<int>(kBlockFrames),
                                         output_.data(), static_cast<opus_int32>(output_.size()));
  if (n < 0) return opus_failure("opus_encode_float", n);
  // Only the n bytes written are copied out; the scratch buffer is overwritten by the next call.
  return std::vector<std::uint8_t>(output_.begin(), output_.begin() + n);
}

}  // namespace kilu::capture::audio
