// A one-shot channel: one value from one sender to one receiver. The receiver learns when the
// sender went away without sending. The receiver waits as a coroutine or on a plain thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_slot.h"

namespace kilu::runtime {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<WaitSlot> waiter;

  void finish_locked() {
    if (waiter) {
      waiter->wake();
      waiter.reset();
    }
    ready.notify_all();
  }
  bool done_locked() const { return value.has_value() || sender_gone; }
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Hands the value over; false (value dropped) when the receiver is gone or this sender was
  // already used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) {
      state->finish_locked();
      return false;
    }
    state->value = std::move(value);
    state->finish_locked();
    return true;
  }

  // The receiver is gone; a send would be dropped.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
    state_->finish_locked();
    // state_ is reset by the caller's move or by destruction.
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or nullopt when the sender went away without sending. A cancelled wait ends with
  // boost::system::system_error (operation_aborted); the value, if it comes later, stays here.
  boost::asio::awaitable<std::optional<T>> receive() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::WaitSlot> slot;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->done_locked()) co_return take_locked();
        slot = std::make_shared<detail::WaitSlot>(executor);
        state_->waiter = slot;
      }
      if (!co_await slot->wait()) {
        std::lock_guard lock(state_->mutex);
        if (state_->waiter == slot) state_->waiter.reset();
        detail::throw_cancelled();
      }
    }
  }

  // Waits on a plain thread until the deadline; nullopt when the sender went away or time ran out
  // (timed_out() tells which).
  template <class Clock, class Duration>
  std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return state_->done_locked(); });
    return take_locked();
  }

  bool timed_out() const {
    std::lock_guard lock(state_->mutex);
    return !state_->done_locked();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  std::optional<T> take_locked() {
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace kilu::runtime
