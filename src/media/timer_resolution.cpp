/*
 * Keeps a mutex-guarded count of live broadcast records: the first acquire raises the platform
 * timer resolution, and the release that brings the count to zero restores it.
 */
#include "media/timer_resolution.h"

namespace kilu::media {

Status TimerResolution::acquire() {
  auto alive = alive_.lock();
  if (!alive) return Error(sentences::kTimerUnavailable);
  // If the raise is refused, the count stays at zero, so the next acquire tries to raise again.
  if (**alive == 0 && platform_.raise && !platform_.raise()) return Error(sentences::kTimerFailed);
  **alive += 1;
  return ok_status();
}

void TimerResolution::release() {
  auto alive = alive_.lock();
  if (!alive || **alive == 0) return;
  if (--**alive == 0 && platform_.restore) platform_.restore();
}

std::uint32_t TimerResolution::holders() const {
  auto alive = alive_.lock();
  return alive ? **alive : 0;
}

}  // namespace kilu::media
