/*
 * Tests BoundedQueue, a fixed-capacity queue. try_send reports sent, full or closed. Values can be
 * read with try_receive, with a blocking receive, or with async_receive in a coroutine. Once
 * closed, values already queued are still delivered in order, and after that receives yield
 * nullopt. The tests cover order across threads, a cancelled coroutine receive that must not
 * consume an item, and close waking every waiting coroutine.
 */
#include "runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "runtime/test_support.h"

namespace kilu::runtime {
namespace {

namespace asio = boost::asio;

TEST(BoundedQueueTest, TrySendRefusesWhenFullOrClosed) {
  BoundedQueue<int> queue(2);
  EXPECT_EQ(queue.try_send(1), TrySend::sent);
  EXPECT_EQ(queue.try_send(2), TrySend::sent);
  // With capacity 2, the third send finds the queue full. Taking one item out frees room for 4.
  EXPECT_EQ(queue.try_send(3), TrySend::full);
  EXPECT_EQ(queue.try_receive(), 1);
  EXPECT_EQ(queue.try_send(4), TrySend::sent);
  queue.close();
  EXPECT_EQ(queue.try_send(5), TrySend::closed);
  // What was queued before the close is still delivered, in order.
  EXPECT_EQ(queue.receive(), 2);
  EXPECT_EQ(queue.receive(), 4);
  EXPECT_EQ(queue.receive(), std::nullopt);
}

asio::awaitable<std::vector<int>> drain(BoundedQueue<int>& queue) {
  std::vector<int> got;
  while (auto item = co_await queue.async_receive()) got.push_back(*item);
  co_return got;
}

TEST(BoundedQueueTest, CoroutineReceivesEverythingInOrderFromAnotherThread) {
  BoundedQueue<int> queue(4);
  Runtime runtime;
  std::thread producer([&] {
    // With capacity 4, the producer spins while the queue is full. The 2000 items therefore pass
    // through many times fewer slots and must still arrive in order.
    for (int i = 0; i < 2000; ++i) {
      while (queue.try_send(i) == TrySend::full) std::this_thread::yield();
    }
    queue.close();
  });
  const auto got = testing::run_on(runtime, drain(queue));
  producer.join();
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], i);
}

TEST(BoundedQueueTest, CancelledReceiveTakesNothingAndTheNextReceiverGetsTheItem) {
  asio::io_context context;
  BoundedQueue<int> queue(4);
  asio::cancellation_signal cancel;
  std::exception_ptr cancelled_error;
  std::optional<int> second_got;

  auto waiter = [](BoundedQueue<int>& q) -> asio::awaitable<void> { (void)co_await q.async_receive(); };
  asio::co_spawn(
      context, waiter(queue),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled_error = e; }));
  auto second = [](BoundedQueue<int>& q, std::optional<int>& out) -> asio::awaitable<void> {
    out = co_await q.async_receive();
  };
  asio::co_spawn(context, second(queue, second_got), asio::detached);
  context.poll();  // both are now waiting
  // The first waiter, queued ahead of the second, is cancelled before any item exists.
  cancel.emit(asio::cancellation_type::terminal);
  context.poll();  // the cancellation is delivered on the task's executor
  EXPECT_EQ(queue.try_send(7), TrySend::sent);
  // poll can leave the context stopped when it runs out of work, so restart is needed before
  // run_for can run again.
  context.restart();
  context.run_for(testing::kPatience);

  ASSERT_TRUE(cancelled_error);
  try {
    std::rethrow_exception(cancelled_error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(second_got, 7);
  // The item went only to the second waiter, and nothing is left behind by the cancelled one.
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueueTest, CloseWakesWaitingCoroutines) {
  asio::io_context context;
  BoundedQueue<int> queue(1);
  std::vector<std::vector<int>> results;
  auto collect = [](BoundedQueue<int>& q, std::vector<std::vector<int>>& out) -> asio::awaitable<void> {
    out.push_back(co_await drain(q));
  };
  asio::co_spawn(context, collect(queue, results), asio::detached);
  asio::co_spawn(context, collect(queue, results), asio::detached);
  context.poll();
  ASSERT_TRUE(results.empty());
  queue.close();
  context.run_for(testing::kPatience);
  // Both waiting coroutines are woken by close and end with nothing received.
  EXPECT_EQ(results, (std::vector<std::vector<int>>{{}, {}}));
}

}  // namespace
}  // namespace kilu::runtime
