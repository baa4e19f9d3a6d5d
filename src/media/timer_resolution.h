// The process timer resolution: 1 ms from the start of the first broadcast until the last
// broadcast record is destroyed, through one process-wide guard that counts the records alive.
// Raising and restoring the resolution is the platform's (timer_resolution_linux.cpp: Linux timers
// already run at full resolution, so there is nothing to raise).
#pragma once

#include <cstdint>

#include "base/result.h"
#include "media/sentences.h"

namespace kilu::media {

// Counts one more broadcast record; the first raises the resolution.
Status acquire_timer_resolution();
// Counts one record less; the last restores the resolution.
void release_timer_resolution();
// The records counted now.
std::uint32_t timer_resolution_holders();

// ---- the platform ----
// Raises the resolution to 1 ms; false when the system refuses.
bool platform_raise_timer_resolution();
void platform_restore_timer_resolution();

}  // namespace kilu::media
