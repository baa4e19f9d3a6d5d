// The hardware report as the page and the diagnostics mode see it: JSON with the keys in declared
// order. The report itself (adapters, codecs) comes from the capture side's probe.
#pragma once

#include <string>

#include "base/json.h"
#include "capture/hardware_report.h"

namespace kilu::desktop {

Json hardware_report_json(const capture::HardwareReport& report);
// Compact for the page; indented by two spaces for the diagnostics mode.
std::string write_hardware_report(const capture::HardwareReport& report, bool indented);

// The report of this machine as JSON. Never fails: whatever cannot be probed makes the report
// smaller. The first call of a process runs the one-time encoder probe.
Json hardware_report_json();

}  // namespace kilu::desktop
