// A bounded multi-producer queue. Producers on any thread try-send without ever blocking (a full
// queue refuses the item); consumers wait, on a plain thread, with a deadline, or as a coroutine
// that suspends without holding a thread.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/wait_slot.h"

namespace kilu::runtime {

enum class TrySend { sent, full, closed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  TrySend try_send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return TrySend::closed;
      if (items_.size() >= capacity_) return TrySend::full;
      items_.push_back(std::move(item));
      wake_one_async_locked();
    }
    ready_.notify_one();
    return TrySend::sent;
  }

  // Waits for the next item as a coroutine; nullopt once the queue is closed and drained. A
  // cancelled wait ends with boost::system::system_error (operation_aborted) and takes no item.
  boost::asio::awaitable<std::optional<T>> async_receive() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::WaitSlot> slot;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) co_return pop_locked();
        slot = std::make_shared<detail::WaitSlot>(executor);
        async_waiters_.push_back(slot);
      }
      if (!co_await slot->wait()) {
        std::lock_guard lock(mutex_);
        std::erase(async_waiters_, slot);
        // A wake-up meant for this waiter goes to the next one.
        if (slot->chosen && !items_.empty()) wake_one_async_locked();
        detail::throw_cancelled();
      }
    }
  }

  // Waits for the next item; nullopt once the queue is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }

  // As receive(), but gives up at the deadline.
  template <class Clock, class Duration>
  std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    return pop_locked();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // No further sends are accepted; items already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& waiter : async_waiters_) waiter->wake();
      async_waiters_.clear();
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void wake_one_async_locked() {
    if (async_waiters_.empty()) return;
    auto waiter = async_waiters_.front();
    async_waiters_.erase(async_waiters_.begin());
    waiter->chosen = true;
    waiter->wake();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::vector<std::shared_ptr<detail::WaitSlot>> async_waiters_;
  bool closed_ = false;
};

}  // namespace kilu::runtime
