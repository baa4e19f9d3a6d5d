// The hardware report (adapters, encoder interfaces, native streaming) as page-facing JSON.
#pragma once

#include "base/json.h"

namespace kilu::desktop {

// Never fails: whatever cannot be probed makes the report smaller.
Json hardware_report_json();

}  // namespace kilu::desktop
