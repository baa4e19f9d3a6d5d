// The hardware report's making: the machine's graphics adapters, the encoder interface the program
// would use on each, and the video codecs this machine encodes (the record is hardware_record.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/hardware_record.h"
#include "capture/media_types.h"

namespace kilu::capture {

// One adapter as the system describes it, before it becomes a GpuAdapter.
struct AdapterDescription {
  std::string name;
  std::uint32_t vendor_id = 0;  // PCI vendor id; 0 when the device is not on PCI
  std::uint64_t dedicated_bytes = 0;
};

GpuAdapter describe_adapter(const AdapterDescription& description);

// The report for these adapters and this codec list.
HardwareReport make_hardware_report(const std::vector<AdapterDescription>& adapters,
                                    const std::vector<CodecKind>& codecs);

// The hardware display adapters under a DRM class folder (normally /sys/class/drm): the
// card<N> devices in number order, at most 16 looked at, software and virtual devices left out.
std::vector<AdapterDescription> list_drm_adapters(const std::filesystem::path& drm_class);

// The report of this machine: the adapters of /sys/class/drm and the codecs of the one-time
// encoder probe. Never fails; what cannot be read makes the report smaller.
HardwareReport probe_hardware();

}  // namespace kilu::capture
