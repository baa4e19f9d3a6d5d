// A blocking lock over a value that remembers a holder's failure. A guard destroyed while an
// exception unwinds (or marked by its holder) breaks the lock; from then on lock() answers with an
// error value, so each caller can answer with its own sentence instead of touching a value left
// half-changed. Hold it only briefly and never across a wait.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.h"
#include "runtime/sentences.h"

namespace kilu::runtime {

template <class T>
class BreakableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

    // The holder failed part-way: later lockers get the error.
    void mark_broken() { owner_->broken_ = true; }

   private:
    friend class BreakableMutex;
    explicit Guard(BreakableMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    BreakableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  BreakableMutex() = default;
  explicit BreakableMutex(T value) : value_(std::move(value)) {}
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // The guard, or sentences::kBrokenLockMessage once a holder failed.
  Result<Guard> lock() {
    Guard guard(this);
    if (broken_) return Error(sentences::kBrokenLockMessage);
    return guard;
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace kilu::runtime
