// The hardware report as the page and the diagnostics mode see it: JSON with the keys in declared
// order. The report itself (adapters, codecs) comes from the capture side's probe
// (program_start.h).
#pragma once

#include <string>

#include "base/json.h"
#include "capture/hardware_record.h"

namespace kilu::desktop {

Json to_json(const capture::HardwareReport& report);
// Compact for the page; indented by two spaces for the diagnostics mode.
std::string write_hardware_report(const capture::HardwareReport& report, bool indented);

}  // namespace kilu::desktop
