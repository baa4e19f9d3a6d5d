// Video encoders over libavcodec. Each codec has an ordered list of backends, hardware first:
// H.264 h264_nvenc (only when the NVIDIA encode library loads), h264_vaapi (only when a render
// node exists), then libx264; AV1 av1_nvenc and av1_vaapi under the same conditions, and
// libaom-av1 in real-time mode at its fastest speed only when the software-AV1 setting is on
// (without a hardware AV1 encoder a machine then shares in H.264 alone). All are set
// up for low latency: constant bitrate on a buffer of one frame's bits that starts full (libx264
// signals it in the stream and fills what a picture does not need), no B-frames, an endless group
// of pictures with keyframes only on request, no lookahead. Hardware backends say so.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/video_encoder.h"

namespace kilu::capture {

// Opens the first backend of `kind` that works (the setting read by software_av1_enabled decides
// whether libaom-av1 is tried), or fails with "Não há codificador de hardware
// disponível para <codec>. " followed by every backend's reason, joined by "; ".
Result<std::unique_ptr<VideoEncoder>> open_video_encoder(const EncoderConfig& config, CodecKind kind);

// The run-time setting that lets AV1 be encoded in software: this variable set to "1".
inline constexpr char kSoftwareAv1Variable[] = "KILU_SOFTWARE_AV1";

// Whether the setting is on. The environment is read on the first call (start-up makes it before
// any other thread runs); every later call gives the same answer.
bool software_av1_enabled();

// The backends tried for `kind`, in order; libaom-av1 is among them only with `software_av1`.
std::vector<std::string> video_encoder_backends(CodecKind kind, bool software_av1);

// Opens one named backend of any of the lists, whatever the setting (for the benchmark and tests).
Result<std::unique_ptr<VideoEncoder>> open_encoder_backend(const std::string& backend,
                                                           const EncoderConfig& config, CodecKind kind);

// Size and rate limits of the hardware backends: 1..7680 x 1..4320, even, 15/30/60/120 fps.
bool hardware_dimensions_valid(const EncoderConfig& config);

}  // namespace kilu::capture
