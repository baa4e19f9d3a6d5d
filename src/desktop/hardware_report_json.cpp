/*
 * Serialises the hardware report to JSON through field tables, with keys written in table order.
 * The result is rendered either compact or indented.
 */
#include "desktop/hardware_report_json.h"

#include <array>

#include "base/record.h"

namespace kilu::desktop {
namespace {

using capture::GpuAdapter;
using capture::HardwareReport;

// Adapter fields; two of them get camelCase keys.
const std::array<Field<GpuAdapter>, 4> kAdapter{{
    KILU_WRITTEN_FIELD(GpuAdapter, name),
    KILU_WRITTEN_FIELD(GpuAdapter, vendor),
    KILU_WRITTEN_FIELD_KEYED(GpuAdapter, "dedicatedMib", dedicated_mib),
    KILU_WRITTEN_FIELD_KEYED(GpuAdapter, "encoderApi", encoder_api),
}};

// The adapters field has a hand-written writer that builds an array, serialising each adapter
// through kAdapter; an empty list writes [].
const std::array<Field<HardwareReport>, 5> kHardwareReport{{
    {"adapters", nullptr,
     [](const HardwareReport& r) {
       Json adapters = Json::array();
       for (const auto& adapter : r.adapters) adapters.push_back(write_fields(kAdapter, adapter));
       return adapters;
     }},
    KILU_WRITTEN_FIELD_KEYED(HardwareReport, "mediaBackend", media_backend),
    KILU_WRITTEN_FIELD_KEYED(HardwareReport, "nativeStreaming", native_streaming),
    KILU_WRITTEN_FIELD_KEYED(HardwareReport, "nativeMaxFps", native_max_fps),
    KILU_WRITTEN_FIELD_KEYED(HardwareReport, "nativeCodecs", native_codecs),
}};

}  // namespace

Json to_json(const HardwareReport& report) {
  return write_fields(kHardwareReport, report);
}

std::string write_hardware_report(const HardwareReport& report, bool indented) {
  const Json j = to_json(report);
  // Indented output uses two spaces per level; otherwise the output is compact.
  return indented ? dump_json_indented(j, 2) : dump_json(j);
}

}  // namespace kilu::desktop
