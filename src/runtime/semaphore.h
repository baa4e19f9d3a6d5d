// An asynchronous counting semaphore and the FIFO mutex built on it. Waiters are served strictly in
// arrival order: a released permit goes straight to the oldest waiter, and try_acquire never jumps
// the queue. A coroutine may hold a permit (or the mutex) across its own waits. The semaphore must
// outlive its permits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/wait_slot.h"

namespace kilu::runtime {

class Semaphore {
 public:
  // One permit; returned to the semaphore when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    // Gives the permit back now.
    void reset() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody is queued for it; never waits.
  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(this);
  }

  // Waits in line for a permit. A cancelled wait ends with boost::system::system_error
  // (operation_aborted) and leaves the count as it was.
  boost::asio::awaitable<Permit> acquire() {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<detail::WaitSlot> slot;
    {
      std::lock_guard lock(mutex_);
      if (available_ > 0 && waiters_.empty()) {
        --available_;
        co_return Permit(this);
      }
      slot = std::make_shared<detail::WaitSlot>(executor);
      waiters_.push_back(slot);
    }
    const bool woken = co_await slot->wait();
    {
      std::lock_guard lock(mutex_);
      if (slot->chosen) {
        // The permit was handed over; a cancelled waiter passes it on.
        if (woken) co_return Permit(this);
        release_locked();
      } else {
        std::erase(waiters_, slot);
      }
    }
    detail::throw_cancelled();
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    release_locked();
  }

  void release_locked() {
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->chosen = true;
    next->wake();
  }

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<detail::WaitSlot>> waiters_;
};

// A FIFO mutex for coroutines: lock() suspends the task (not the thread) until the lock is handed
// to it; the guard unlocks when destroyed and may be held across waits.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    void unlock() { permit_.reset(); }

   private:
    friend class AsyncMutex;
    explicit Guard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
    Semaphore::Permit permit_;
  };

  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await permits_.acquire()); }

  std::optional<Guard> try_lock() {
    auto permit = permits_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
  }

 private:
  Semaphore permits_{1};
};

}  // namespace kilu::runtime
