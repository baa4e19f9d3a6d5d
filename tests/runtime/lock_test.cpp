/*
 * Tests three lock types from the runtime. AsyncMutex hands the lock to waiting coroutines in
 * arrival order, and a cancelled waiter drops out without stalling the queue. Semaphore counts
 * permits and serves waiters in order. BreakableMutex refuses later locks once a holder leaves by
 * exception or by mark_broken. The AsyncMutex tests hold the lock with try_lock first so that
 * every coroutine queues before release.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <vector>

#include "runtime/breakable_mutex.h"
#include "runtime/semaphore.h"
#include "runtime/test_support.h"

namespace kilu::runtime {
namespace {

namespace asio = boost::asio;

// Takes the lock, notes its turn, and keeps the lock across one more suspension.
asio::awaitable<void> take_turn(AsyncMutex& mutex, int id, std::vector<int>& order) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
  // Suspending while the lock is held gives other coroutines a chance to run. The id and -id pairs
  // staying adjacent in order shows that none of them got in.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  order.push_back(-id);
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrderAndNobodyBargesIn) {
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  for (int id = 1; id <= 5; ++id) {
    asio::co_spawn(context, take_turn(mutex, id, order), asio::detached);
    context.poll();  // each waiter queues before the next one arrives
  }
  EXPECT_TRUE(order.empty());
  holder.reset();
  // The lock went straight to the first waiter, so a newcomer cannot take it.
  EXPECT_FALSE(mutex.try_lock().has_value());
  context.run_for(testing::kPatience);
  // Each waiter's id and -id are adjacent and the waiters run 1 to 5, showing FIFO order with no
  // overlap.
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueAndTheLockGoesOn) {
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  std::vector<asio::cancellation_signal> signals(3);
  std::vector<std::exception_ptr> outcomes(3);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        context, take_turn(mutex, i + 1, order),
        asio::bind_cancellation_slot(signals[i].slot(), [&, i](std::exception_ptr e) { outcomes[i] = e; }));
    context.poll();
  }
  // Waiter 2 is cancelled while still queued, before the lock is ever released.
  signals[1].emit(asio::cancellation_type::terminal);
  context.poll();
  ASSERT_TRUE(outcomes[1]);
  holder.reset();
  context.run_for(testing::kPatience);
  // Waiter 2 never ran its body, and the lock went from 1 straight to 3.
  EXPECT_EQ(order, (std::vector<int>{1, -1, 3, -3}));
  EXPECT_FALSE(outcomes[0]);
  EXPECT_FALSE(outcomes[2]);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, WaiterCancelledWhileTheLockIsHandedToItPassesTheLockOn) {
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  asio::cancellation_signal first_signal;
  std::exception_ptr first_outcome;
  asio::co_spawn(
      context, take_turn(mutex, 1, order),
      asio::bind_cancellation_slot(first_signal.slot(), [&](std::exception_ptr e) { first_outcome = e; }));
  context.poll();
  asio::co_spawn(context, take_turn(mutex, 2, order), asio::detached);
  context.poll();
  first_signal.emit(asio::cancellation_type::terminal);
  ASSERT_EQ(context.poll_one(), 1u);  // the cancellation reaches waiter 1's wait, which has not resumed yet
  holder.reset();                     // so the lock is handed to waiter 1 all the same
  context.run_for(testing::kPatience);
  // Waiter 1 still ends with the cancellation error even though the lock was given to it. It
  // passes the lock on to waiter 2 instead of leaving it held.
  EXPECT_TRUE(first_outcome);
  EXPECT_EQ(order, (std::vector<int>{2, -2}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

asio::awaitable<void> hold_permit(Semaphore& semaphore, int id, std::vector<int>& order) {
  auto permit = co_await semaphore.acquire();
  order.push_back(id);
}

TEST(SemaphoreTest, CountsPermitsAndServesWaitersInOrder) {
  Semaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  // Both permits are out, so try_acquire fails and available is zero.
  EXPECT_EQ(semaphore.available(), 0u);

  asio::io_context context;
  std::vector<int> order;
  for (int id = 1; id <= 3; ++id) {
    asio::co_spawn(context, hold_permit(semaphore, id, order), asio::detached);
    context.poll();
  }
  // Releasing a then b wakes waiters 1 and 2. Waiter 3 gets a permit when one of them finishes
  // hold_permit and its permit is released.
  a.reset();
  b.reset();
  context.run_for(testing::kPatience);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // All permits are back once every coroutine has finished.
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(BreakableMutexTest, AHolderThatFailsBreaksTheLockForLaterLockers) {
  BreakableMutex<std::vector<int>> locked;
  {
    auto guard = locked.lock();
    ASSERT_TRUE(guard.ok());
    (*guard)->push_back(1);
  }
  EXPECT_FALSE(locked.broken());
  try {
    auto guard = locked.lock();
    (*guard)->push_back(2);
    // The guard is destroyed while this exception unwinds, which marks the mutex broken.
    throw std::runtime_error("falha no meio");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(locked.broken());
  auto later = locked.lock();
  ASSERT_FALSE(later.ok());
  // A later lock returns an error carrying the broken-lock message instead of a guard.
  EXPECT_EQ(later.message(), sentences::kBrokenLockMessage);

  BreakableMutex<int> marked(3);
  {
    auto guard = marked.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(**guard, 3);
    // mark_broken breaks the mutex without any exception.
    guard->mark_broken();
  }
  EXPECT_FALSE(marked.lock().ok());
}

}  // namespace
}  // namespace kilu::runtime
