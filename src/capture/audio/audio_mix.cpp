/*
 * Sums the captured streams into a fixed ring indexed by absolute frame position. mix adds samples
 * into slots stamped with their position, make_block reads and clamps the next 960 frames and
 * advances the read position, and clear drops every stamp. A slot whose stamp differs from the
 * position asked for counts as silence, so no slot needs wiping when the read position passes it.
 */
#include "capture/audio/audio_mix.h"

#include <algorithm>
#include <cmath>

namespace kilu::capture::audio {

AudioMixBuffer::AudioMixBuffer(std::uint64_t read_position)
    : stamps_(kRingFrames, kEmpty), frames_(kRingFrames * 2, 0.0f), read_position_(read_position) {}

void AudioMixBuffer::mix(std::uint64_t first, std::span<const float> interleaved) {
  const std::uint64_t count = interleaved.size() / 2;
  for (std::uint64_t j = 0; j < count; ++j) {
    const std::uint64_t p = first + j;
    // Example: with the read position at 1000, positions 1000 through 12999 are kept; position
    // 13000 would share slot 1000 with unread data, so it is dropped.
    if (p < read_position_ || p - read_position_ >= kRingFrames) continue;
    const std::size_t slot = p % kRingFrames;
    // A stale stamp means the slot still holds an older position's sum, so it is zeroed before the
    // first add.
    if (stamps_[slot] != p) {
      stamps_[slot] = p;
      frames_[slot * 2] = 0.0f;
      frames_[slot * 2 + 1] = 0.0f;
    }
    for (std::size_t c = 0; c < 2; ++c) {
      const float sample = interleaved[j * 2 + c];
      if (std::isfinite(sample)) frames_[slot * 2 + c] += sample;
    }
  }
}

void AudioMixBuffer::make_block(std::span<float, kBlockSamples> out) {
  for (std::uint32_t i = 0; i < kBlockFrames; ++i) {
    const std::uint64_t p = read_position_ + i;
    const std::size_t slot = p % kRingFrames;
    const bool present = stamps_[slot] == p;
    for (std::size_t c = 0; c < 2; ++c) {
      // Clamping happens only here, so sums beyond 1.0 stay exact in the ring while more streams
      // are added.
      out[i * 2 + c] = present ? std::clamp(frames_[slot * 2 + c], -1.0f, 1.0f) : 0.0f;
    }
  }
  read_position_ += kBlockFrames;
}

void AudioMixBuffer::clear() {
  std::fill(stamps_.begin(), stamps_.end(), kEmpty);
  std::fill(frames_.begin(), frames_.end(), 0.0f);
}

}  // namespace kilu::capture::audio
