// An answer known at once, handed on where an awaitable is expected.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kilu::runtime {

// A coroutine that gives `value` when awaited; it starts suspended and holds `value` until then.
template <class T>
boost::asio::awaitable<T> ready(T value) {
  co_return value;
}

}  // namespace kilu::runtime
