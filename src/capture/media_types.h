// The records that cross the capture, encoding and network sides of a broadcast: codec kinds,
// encoded packets, the video settings the capture and encoder read, and per-codec encoder
// statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kilu::capture {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// Wire codes: 0 H.264, 1 AV1, 2 Opus. Video codecs are handled in the order 0, 1.
enum class CodecKind : std::uint8_t { h264 = 0, av1 = 1, opus = 2 };

inline constexpr CodecKind kVideoCodecs[] = {CodecKind::h264, CodecKind::av1};

// "video/H264", "video/AV1", "audio/opus".
std::string_view codec_name(CodecKind kind);

// One encoded video access unit or one Opus packet, moved by value through the queues.
struct MediaPacket {
  std::chrono::nanoseconds duration{0};
  Instant captured_at{};
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  bool is_keyframe = false;  // video: the encoder marked the unit as decodable on its own
  CodecKind kind = CodecKind::h264;
  // How long after `captured_at` the packet was handed on: an audio block is made only once the
  // clock is well past its first frame. The audio sender's staleness counts from the hand-on.
  Duration handed_on_after{0};
};

// The part of a session's options that capture and encoding read on every frame.
struct VideoOptions {
  std::uint32_t resolution = 1080;  // output lines; frames are scaled down to it, never up
  std::uint32_t fps = 60;
  std::uint32_t bitrate = 8'000'000;  // bit/s
  bool operator==(const VideoOptions&) const = default;
};

struct EncoderStats {
  Instant updated_at{};
  Instant window_start{};
  std::string implementation;  // the encoder in use, e.g. "libx264"; empty in a new entry
  bool hardware = false;       // that encoder runs on dedicated hardware
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frames_encoded = 0;
  double encode_seconds = 0;
  double frames_per_second = 0;
  std::uint32_t window_frames = 0;

  static EncoderStats fresh(Instant now) {
    EncoderStats stats;
    stats.updated_at = now;
    stats.window_start = now;
    return stats;
  }
};

}  // namespace kilu::capture
