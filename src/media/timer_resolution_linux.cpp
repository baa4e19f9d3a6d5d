// Linux: high-resolution timers are the default for every process and are not throttled, so
// there is no resolution to raise and no throttling state to save.
#include "media/timer_resolution.h"

namespace kilu::media {

TimerResolution::Platform system_timer_resolution() {
  return {[] { return true; }, [] {}};
}

}  // namespace kilu::media
