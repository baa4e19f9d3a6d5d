// Waiting in a test for what another thread (or process) makes true: the condition is asked
// again and again, a short sleep apart, until it holds or the time limit has passed. Limits are
// generous, for a loaded machine; they bound a failing test, never time a passing one.
// Any thread; `done` runs on the caller's.
#pragma once

#include <chrono>
#include <thread>

namespace kilu::polling {

// True as soon as `done()` returns true; false when it still does not once `limit` has passed
// (it is asked one last time after the limit, so a late success still counts).
template <class Done>
bool until(Done&& done, std::chrono::steady_clock::duration limit,
           std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool past = std::chrono::steady_clock::now() >= deadline;
    if (done()) return true;
    if (past) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace kilu::polling
