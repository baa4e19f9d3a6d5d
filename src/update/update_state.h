// The updater's process-wide state: the manifest of the last check that found a newer release,
// and the flags of a running check and a running install.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "update/update_records.h"

namespace kilu::update {

class UpdateState {
  std::mutex mutex_;
  bool broken_ = false;
  std::optional<Envelope> manifest_;

 public:
  std::atomic<bool> checking{false};
  std::atomic<bool> installing{false};

  // Runs `fn` with the kept manifest under the lock. A holder that failed (threw) leaves the lock
  // broken: every later call answers `broken_message` without running `fn`.
  template <class Fn>
  auto with_manifest(Fn&& fn, const char* broken_message) -> Result<decltype(fn(manifest_))> {
    std::lock_guard lock(mutex_);
    if (broken_) return Error(broken_message);
    const int before = std::uncaught_exceptions();
    struct Breaker {
      bool& broken;
      int before;
      ~Breaker() {
        if (std::uncaught_exceptions() > before) broken = true;
      }
    } breaker{broken_, before};
    if constexpr (std::is_void_v<decltype(fn(manifest_))>) {
      fn(manifest_);
      return {};
    } else {
      return fn(manifest_);
    }
  }
};

// Clears an atomic flag when the scope ends, whatever the outcome.
class FlagReset {
 public:
  explicit FlagReset(std::atomic<bool>& flag) : flag_(flag) {}
  FlagReset(const FlagReset&) = delete;
  FlagReset& operator=(const FlagReset&) = delete;
  ~FlagReset() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

}  // namespace kilu::update
