/*
 * Probes the hardware and converts the resulting report into page-facing JSON.
 */
#include "desktop/hardware.h"

namespace kilu::desktop {

Json hardware_report_json() {
  return capture::hardware_report_json(probe_hardware());
}

}  // namespace kilu::desktop
