#include "desktop/hardware.h"

namespace kilu::desktop {

// Until the adapter and encoder probes exist, the report is the one of a machine without them.
Json hardware_report_json() {
  Json report = Json::object();
  report["adapters"] = Json::array();
  report["mediaBackend"] = "unavailable";
  report["nativeStreaming"] = false;
  report["nativeMaxFps"] = nullptr;
  report["nativeCodecs"] = Json::array();
  return report;
}

}  // namespace kilu::desktop
