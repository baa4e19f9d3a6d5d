// The process timer resolution: 1 ms from the start of the first broadcast until the last
// broadcast record is destroyed, through one guard that counts the records alive. The media state
// owns the guard for the run and lends it to every record it starts (which holds it shared, so a
// record that outlives the state still gives its count back). Raising and restoring the
// resolution is the platform's (timer_resolution_linux.cpp: Linux timers already run at full
// resolution, so there is nothing to raise).
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "media/sentences.h"
#include "runtime/breakable_mutex.h"

namespace kilu::media {

class TimerResolution {
 public:
  struct Platform {
    // Raises the resolution to 1 ms; false when the system refuses. Unset: nothing to raise.
    std::function<bool()> raise;
    std::function<void()> restore;
  };

  explicit TimerResolution(Platform platform = {}) : platform_(std::move(platform)) {}
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

  // Counts one more broadcast record; the first raises the resolution ("Temporizador
  // indisponível", "Não foi possível preparar os temporizadores da transmissão").
  Status acquire();
  // Counts one record less; the last restores the resolution.
  void release();
  // The records counted now.
  std::uint32_t holders() const;

 private:
  const Platform platform_;
  mutable runtime::BreakableMutex<std::uint32_t> alive_;  // broadcast records alive
};

// This system's raise and restore.
TimerResolution::Platform system_timer_resolution();

}  // namespace kilu::media
