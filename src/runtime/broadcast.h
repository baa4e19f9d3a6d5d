// A broadcast channel: every receiver sees every value sent after it subscribed, in order. The
// channel keeps the newest `capacity` values; a receiver that falls further behind loses the
// oldest ones, learns how many it missed, and then continues with the oldest value still kept.
// Sending never blocks and never waits for a reader.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/wait_slot.h"

namespace kilu::runtime {

// What a receive gives: a value, the number of values lost to lag, or the end of the channel.
struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;
template <class T>
using ReceivedWithin = std::variant<T, Lagged, Closed, TimedOut>;

template <class T>
class BroadcastReceiver;

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  static std::shared_ptr<Broadcast> create(std::size_t capacity) {
    return std::shared_ptr<Broadcast>(new Broadcast(capacity == 0 ? 1 : capacity));
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Keeps the value for the receivers, dropping the oldest kept one when full. Returns false
  // (and drops the value) once the channel is closed.
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (values_.size() == capacity_) {
      values_.pop_front();
      ++first_sequence_;
    }
    values_.push_back(std::move(value));
    wake_all_locked();
    return true;
  }

  // Receivers waiting or arriving later see the values still kept, then Closed.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_all_locked();
  }

  // A receiver that starts with the next value sent.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(mutex_);
    return BroadcastReceiver<T>(this->shared_from_this(), first_sequence_ + values_.size());
  }

 private:
  friend class BroadcastReceiver<T>;

  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

  // The value at `*next` (advancing it), the lag, Closed, or nothing yet.
  std::optional<Received<T>> take_locked(std::uint64_t* next) {
    if (*next < first_sequence_) {
      const std::uint64_t missed = first_sequence_ - *next;
      *next = first_sequence_;
      return Received<T>(Lagged{missed});
    }
    const std::uint64_t end = first_sequence_ + values_.size();
    if (*next < end) {
      return Received<T>(std::in_place_index<0>,
                         values_[static_cast<std::size_t>((*next)++ - first_sequence_)]);
    }
    if (closed_) return Received<T>(Closed{});
    return std::nullopt;
  }

  void wake_all_locked() {
    for (auto& waiter : waiters_) waiter->wake();
    waiters_.clear();
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> values_;
  std::uint64_t first_sequence_ = 0;  // sequence number of values_.front()
  bool closed_ = false;
  std::vector<std::shared_ptr<detail::WaitSlot>> waiters_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  // The next value, Lagged, or Closed, without waiting; nullopt when nothing is there yet.
  std::optional<Received<T>> try_receive() {
    std::lock_guard lock(channel_->mutex_);
    return channel_->take_locked(&next_);
  }

  // Waits for the next value, Lagged, or Closed. A cancelled wait ends with
  // boost::system::system_error (operation_aborted).
  boost::asio::awaitable<Received<T>> receive() {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::WaitSlot> slot;
      {
        std::lock_guard lock(channel_->mutex_);
        if (auto taken = channel_->take_locked(&next_)) co_return std::move(*taken);
        slot = std::make_shared<detail::WaitSlot>(executor);
        channel_->waiters_.push_back(slot);
      }
      if (!co_await slot->wait()) {
        std::lock_guard lock(channel_->mutex_);
        std::erase(channel_->waiters_, slot);
        detail::throw_cancelled();
      }
    }
  }

  // As receive(), but gives up after `timeout` with TimedOut.
  template <class Rep, class Period>
  boost::asio::awaitable<ReceivedWithin<T>> receive_for(std::chrono::duration<Rep, Period> timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    // The operator flattens both results into one variant: the received alternatives, then the
    // timer's monostate.
    auto first = co_await (receive() || timer.async_wait(boost::asio::use_awaitable));
    co_return std::visit(
        [](auto&& got) -> ReceivedWithin<T> {
          if constexpr (std::is_same_v<std::decay_t<decltype(got)>, std::monostate>) {
            return TimedOut{};
          } else {
            return ReceivedWithin<T>(std::move(got));
          }
        },
        std::move(first));
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<Broadcast<T>> channel, std::uint64_t next)
      : channel_(std::move(channel)), next_(next) {}

  std::shared_ptr<Broadcast<T>> channel_;
  std::uint64_t next_;
};

// A sending handle of a broadcast. Copies share one hold on the channel, which is closed when the
// last copy goes, so receivers see Closed only once every holder has let go.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<Broadcast<T>> channel)
      : hold_(std::make_shared<Hold>(std::move(channel))) {}

  bool send(T value) const { return hold_ && hold_->channel->send(std::move(value)); }
  BroadcastReceiver<T> subscribe() const { return hold_->channel->subscribe(); }
  explicit operator bool() const { return static_cast<bool>(hold_); }

 private:
  struct Hold {
    explicit Hold(std::shared_ptr<Broadcast<T>> c) : channel(std::move(c)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { channel->close(); }
    std::shared_ptr<Broadcast<T>> channel;
  };
  std::shared_ptr<Hold> hold_;
};

}  // namespace kilu::runtime
