#include "desktop/hardware_report_json.h"

namespace kilu::desktop {

Json hardware_report_json(const capture::HardwareReport& r) {
  Json adapters = Json::array();
  for (const auto& a : r.adapters) {
    Json item = Json::object();
    item["name"] = a.name;
    item["vendor"] = a.vendor;
    item["dedicatedMib"] = a.dedicated_mib;
    item["encoderApi"] = a.encoder_api ? Json(*a.encoder_api) : Json(nullptr);
    adapters.push_back(std::move(item));
  }
  Json j = Json::object();
  j["adapters"] = std::move(adapters);
  j["mediaBackend"] = r.media_backend;
  j["nativeStreaming"] = r.native_streaming;
  j["nativeMaxFps"] = r.native_max_fps ? Json(*r.native_max_fps) : Json(nullptr);
  j["nativeCodecs"] = r.native_codecs;
  return j;
}

std::string write_hardware_report(const capture::HardwareReport& report, bool indented) {
  const Json j = hardware_report_json(report);
  return indented ? dump_json_indented(j, 2) : dump_json(j);
}

}  // namespace kilu::desktop
