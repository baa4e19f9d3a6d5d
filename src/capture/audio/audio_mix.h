// AudioMixBuffer: the ring on which captured applications are summed, on one 48 kHz time line of
// frame positions. It holds 12000 frames (250 ms) from read_position on; position p lives in slot
// p mod 12000 while that slot's stamp equals p. Owned by the audio thread alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kilu::capture::audio {

inline constexpr std::uint32_t kAudioRate = 48000;
inline constexpr std::uint64_t kRingFrames = 12000;
inline constexpr std::uint32_t kBlockFrames = 960;  // 20 ms
inline constexpr std::uint32_t kBlockSamples = kBlockFrames * 2;

class AudioMixBuffer {
 public:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  // Every stamp empty and every sample 0.0.
  explicit AudioMixBuffer(std::uint64_t read_position);

  std::uint64_t read_position() const { return read_position_; }

  // Adds interleaved stereo frames whose first frame sits at position `first`. Frames outside
  // [read_position, read_position + 12000) are dropped; NaN or infinite samples are skipped.
  void mix(std::uint64_t first, std::span<const float> interleaved);

  // The 960 frames from read_position on, clamped to -1..1, silence where nothing was mixed;
  // read_position then moves on by 960.
  void make_block(std::span<float, kBlockSamples> out);

  // Every stamp empty and every sample 0.0; read_position unchanged.
  void clear();

  // Position p holds mixed samples.
  bool holds(std::uint64_t p) const { return stamps_[p % kRingFrames] == p; }

 private:
  std::vector<std::uint64_t> stamps_;
  std::vector<float> frames_;  // left, right per slot
  std::uint64_t read_position_;
};

}  // namespace kilu::capture::audio
