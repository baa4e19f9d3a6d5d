#include "media/timer_resolution.h"

#include "runtime/breakable_mutex.h"

namespace kilu::media {
namespace {

struct TimerGuard {
  std::uint32_t alive = 0;  // broadcast records alive
};

runtime::BreakableMutex<TimerGuard>& timer_guard() {
  static runtime::BreakableMutex<TimerGuard> guard;
  return guard;
}

}  // namespace

Status acquire_timer_resolution() {
  auto guard = timer_guard().lock();
  if (!guard) return Error(kTimerUnavailable);
  if ((*guard)->alive == 0 && !platform_raise_timer_resolution()) return Error(kTimerFailed);
  (*guard)->alive += 1;
  return ok_status();
}

void release_timer_resolution() {
  auto guard = timer_guard().lock();
  if (!guard) return;
  if ((*guard)->alive == 0) return;
  if (--(*guard)->alive == 0) platform_restore_timer_resolution();
}

std::uint32_t timer_resolution_holders() {
  auto guard = timer_guard().lock();
  return guard ? (*guard)->alive : 0;
}

}  // namespace kilu::media
