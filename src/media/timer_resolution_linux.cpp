// Linux: high-resolution timers are the default for every process and are not throttled, so
// there is no resolution to raise and no throttling state to save.
#include "media/timer_resolution.h"

namespace kilu::media {

bool platform_raise_timer_resolution() {
  return true;
}

void platform_restore_timer_resolution() {}

}  // namespace kilu::media
