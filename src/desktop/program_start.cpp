/*
 * Fills the start hooks with this platform's update helper, normal start and JSON hardware report.
 * It also adds an early read of the software AV1 setting, whose result is discarded.
 */
#include "desktop/program_start.h"

#include "capture/avcodec_encoder.h"
#include "capture/hardware_report.h"
#include "desktop/hardware_report_json.h"
#include "desktop/normal_start.h"

namespace kilu::desktop {

Json hardware_report_json() {
  return to_json(capture::probe_hardware());
}

StartHooks program_start_hooks() {
  StartHooks hooks;
  hooks.update_helper = &run_update_helper;
  hooks.normal_start = &run_normal_start;
  hooks.read_settings = [] { (void)capture::software_av1_enabled(); };
  hooks.hardware_report = [] { return hardware_report_json(); };
  return hooks;
}

}  // namespace kilu::desktop
