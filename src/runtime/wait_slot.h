// The parking place of one waiting coroutine, shared by the runtime's queues, channels and locks.
// A primitive keeps the slots of its waiters under its own lock and wakes one by calling wake(),
// from any thread and without blocking. The waiting coroutine stays cancellable: when its task is
// cancelled (or the runtime shuts down) the wait ends with false and the primitive takes the slot
// back out, passing on a wake-up it may already have received.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kilu::runtime::detail {

class WaitSlot {
 public:
  explicit WaitSlot(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  // Wakes the waiter; a wake-up before the wait is kept, a second one is dropped.
  void wake() { channel_.try_send(boost::system::error_code{}); }

  // True when woken, false when the waiting task was cancelled.
  boost::asio::awaitable<bool> wait() {
    auto [error] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !error;
  }

  // Set by the primitive, under its lock, when it chose this waiter (for example handed it a lock).
  bool chosen = false;

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace kilu::runtime::detail
