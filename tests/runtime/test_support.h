// Helpers for driving coroutines from a test's plain thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "runtime/runtime.h"

namespace kilu::runtime::testing {

// A generous bound so that a broken wake-up fails the test instead of hanging it.
inline constexpr std::chrono::seconds kPatience{60};

// Runs `task` on the runtime's worker pool and waits for its value on this thread.
template <class T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> task) {
  // The spawn needs a default-constructible value, hence the optional.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future = boost::asio::co_spawn(runtime.executor(), wrapped(std::move(task)), boost::asio::use_future);
  if (future.wait_for(kPatience) != std::future_status::ready)
    throw std::runtime_error("task did not finish");
  return std::move(*future.get());
}

}  // namespace kilu::runtime::testing
