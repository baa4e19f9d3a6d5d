/*
 * Turns adapter descriptions and an encoder codec list into the HardwareReport record. Each
 * adapter is mapped by its PCI vendor id to a vendor label and an encoder interface. The report
 * counts as streaming-capable only when H.264 or AV1 is among the codecs.
 */
#include "capture/hardware_report.h"

namespace kilu::capture {

GpuAdapter describe_adapter(const AdapterDescription& d) {
  GpuAdapter a;
  a.name = d.name;
  switch (d.vendor_id) {
    case 0x10DE:
      a.vendor = "NVIDIA";
      a.encoder_api = "NVENC";
      break;
    case 0x1002:
      a.vendor = "AMD";
      a.encoder_api = "VA-API";
      break;
    case 0x8086:
      a.vendor = "Intel";
      a.encoder_api = "VA-API";
      break;
    default:
      a.vendor = "Outro";
  }
  // Bytes to whole MiB, rounded down: 536870912 >> 20 = 512, and anything under 1 MiB gives 0.
  a.dedicated_mib = d.dedicated_bytes >> 20;
  return a;
}

HardwareReport make_hardware_report(const std::vector<AdapterDescription>& adapters,
                                    const std::vector<CodecKind>& codecs) {
  HardwareReport r;
  for (const auto& d : adapters) r.adapters.push_back(describe_adapter(d));
  for (CodecKind kind : codecs) {
    // Opus and any other kind are left out, so an audio-only list leaves native_streaming false
    // and the backend "unavailable".
    if (kind == CodecKind::h264 || kind == CodecKind::av1) {
      r.native_codecs.emplace_back(codec_name(kind));
    }
  }
  r.native_streaming = !r.native_codecs.empty();
  r.media_backend = r.native_streaming ? "native-webrtc" : "unavailable";
  if (r.native_streaming) r.native_max_fps = 120;  // the highest frame rate of the options
  return r;
}

}  // namespace kilu::capture
