// The program's platform side of the start and of desktop_hardware: the probes of this machine
// (X11, DRM, libavcodec) and the hooks kilu-vazaz starts with.
#pragma once

#include "base/json.h"
#include "desktop/startup.h"

namespace kilu::desktop {

// The report of this machine as JSON. Never fails: whatever cannot be probed makes the report
// smaller. The first call of a process runs the one-time encoder probe.
Json hardware_report_json();

// The update helper, the normal start, the run-time settings read from the environment and the
// hardware report.
StartHooks program_start_hooks();

}  // namespace kilu::desktop
