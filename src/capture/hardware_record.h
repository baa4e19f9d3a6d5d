// The hardware report's record on its own, with nothing to link: what the desktop side writes as
// JSON for the page and the diagnostics mode. Made by hardware_report.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kilu::capture {

struct GpuAdapter {
  std::string name;
  std::string vendor;  // "NVIDIA", "AMD", "Intel" or "Outro"
  std::uint64_t dedicated_mib = 0;
  std::optional<std::string> encoder_api;  // by vendor only; null for other vendors
};

struct HardwareReport {
  std::vector<GpuAdapter> adapters;
  std::string media_backend;  // "native-webrtc" or "unavailable"
  bool native_streaming = false;
  std::optional<std::uint32_t> native_max_fps;
  std::vector<std::string> native_codecs;  // "video/H264", "video/AV1"
};

}  // namespace kilu::capture
