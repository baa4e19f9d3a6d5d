// The hardware report (adapters, encoder interfaces, native streaming) as page-facing JSON. The
// probe itself lives with the capture side, which owns the encoders and the adapter listing.
#pragma once

#include <string>

#include "base/json.h"
#include "capture/hardware_report.h"

namespace kilu::desktop {

using capture::GpuAdapter;
using capture::HardwareReport;
using capture::probe_hardware;
using capture::write_hardware_report;

// probe_hardware() as JSON, keys in declared order. Never fails: whatever cannot be probed makes
// the report smaller. The first call of a process runs the one-time encoder probe.
Json hardware_report_json();

}  // namespace kilu::desktop
