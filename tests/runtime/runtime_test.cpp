/*
 * Exercises the Runtime from a test's plain thread: blocking jobs run on their own pool and their
 * exceptions come back as error Statuses, and a cancelled awaiter still receives its job's value.
 * Timers wake spawned tasks by deadline rather than by spawn order. Shutdown aborts every pending
 * wait on the queue, broadcast, oneshot, mutex and timer primitives, unwinds the task frames and
 * joins every thread the runtime started. Results travel back to the test thread through
 * testing::run_on, a BoundedQueue or atomics that outlive the runtime.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "runtime/bounded_queue.h"
#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"
#include "runtime/test_support.h"

namespace kilu::runtime {
namespace {

namespace asio = boost::asio;

// Counts the process's threads as the entries of /proc/self/task, one per thread on Linux, so a
// test can compare the count before a runtime starts and after it is gone.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Pairs the worker thread the coroutine runs on with the thread that run_blocking reports, so the
// caller can check that the job left the worker pool.
asio::awaitable<std::pair<std::thread::id, Result<std::thread::id>>> blocking_thread_of(Runtime& runtime) {
  const auto task_thread = std::this_thread::get_id();
  auto job_thread = co_await runtime.run_blocking([] { return std::this_thread::get_id(); });
  co_return std::pair(task_thread, std::move(job_thread));
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkerThreadsAndFailuresBecomeErrors) {
  Runtime runtime;
  auto [task_thread, job_thread] = testing::run_on(runtime, blocking_thread_of(runtime));
  ASSERT_TRUE(job_thread.ok());
  EXPECT_NE(*job_thread, task_thread);

  auto failing = [](Runtime& r) -> asio::awaitable<Status> {
    // The job returns nothing and throws, so the Status carries the failure: the blocking-failure
    // sentence, then ": ", then the exception's what(), as checked below.
    co_return co_await r.run_blocking([] { throw std::runtime_error("sem GPU"); });
  };
  const Status failed = testing::run_on(runtime, failing(runtime));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), std::string(sentences::kBlockingFailedMessage) + ": sem GPU");
}

// Shutdown cancels a task while its blocking job ends: the task still gets the job's value, and
// nothing reaches into the task's frame from the blocking pool once the task has resumed (the
// sanitizer builds catch such a late touch). Repeated, as the cancellation and the job's end race.
TEST(RuntimeTest, ACancelledAwaiterStillGetsItsBlockingJobsValue) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> job_started{false};
    std::atomic<int> value{0};
    // A fresh runtime each round, so every round races cancellation against the job's end from the
    // same starting point.
    Runtime runtime(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
    auto task = [](Runtime& r, std::atomic<bool>& started, std::atomic<int>& out) -> asio::awaitable<void> {
      auto got = co_await r.run_blocking([&started] {
        started = true;
        return 7;
      });
      // -1 marks an error result, so a failed expectation tells a lost value apart from a wrong
      // one.
      out = got.ok() ? *got : -1;
    };
    ASSERT_TRUE(runtime.spawn(task(runtime, job_started, value)));
    while (!job_started) std::this_thread::yield();
    // Shutdown comes only once the job has started, and value is read right after it returns, so
    // shutdown has to let the task finish storing 7 first.
    runtime.shutdown();
    EXPECT_EQ(value.load(), 7) << "round " << round;
  }
}

// The three sleepers are spawned in the order 3, 1, 2 with deadlines of 400 ms, 0 and 200 ms, and
// must report 1, 2, 3.
TEST(RuntimeTest, SpawnedTasksWakeInTheOrderOfTheirTimers) {
  // Room for all three ids, so try_send never finds it full.
  BoundedQueue<int> done(8);  // outlives the runtime's tasks
  Runtime runtime;
  auto sleeper = [](BoundedQueue<int>& out, int id, std::chrono::steady_clock::time_point until,
                    bool relative) -> asio::awaitable<void> {
    if (relative) {
      // For id 1 `until` is `start`, so this duration is zero or already negative and the sleep
      // should end at once.
      co_await sleep_for(until - std::chrono::steady_clock::now());
    } else {
      co_await sleep_until(until);
    }
    out.try_send(id);
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtime.spawn(sleeper(done, 3, start + std::chrono::milliseconds(400), false)));
  ASSERT_TRUE(runtime.spawn(sleeper(done, 1, start, true)));
  ASSERT_TRUE(runtime.spawn(sleeper(done, 2, start + std::chrono::milliseconds(200), false)));
  // One deadline shared by the three receives bounds the whole wait, not each receive.
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  EXPECT_EQ(done.receive_until(deadline), 1);
  EXPECT_EQ(done.receive_until(deadline), 2);
  EXPECT_EQ(done.receive_until(deadline), 3);
  // Id 3 can only arrive after its absolute deadline of start + 400 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

// Notes, from its destructor, that a task's frame was unwound.
struct Unwound {
  // Points at the test's counter, which outlives every task frame holding an Unwound.
  std::atomic<int>* count;
  ~Unwound() { ++*count; }
};

TEST(RuntimeTest, ShutdownCancelsEveryPendingWaitAndJoinsAllThreads) {
  // Taken before any runtime exists, so the last check proves every runtime thread was joined.
  const std::size_t threads_before = thread_count();
  std::atomic<int> unwound{0};
  std::atomic<int> aborted{0};
  {
    // The waited-on objects live outside the runtime's block, so they still exist while shutdown
    // unwinds the tasks waiting on them; the queue stays empty and the oneshot's sender stays
    // alive, so neither wait can finish.
    BoundedQueue<int> queue(1);
    auto channel = Broadcast<int>::create(2);
    auto [sender, receiver] = oneshot<int>();
    AsyncMutex mutex;
    // Holding the lock here makes the task's m.lock() wait until shutdown.
    auto held = mutex.try_lock();
    {
      // Destroyed at the end of this inner block, before the outer objects and before the thread
      // count is compared.
      Runtime runtime(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
      EXPECT_GT(thread_count(), threads_before);

      // Unwound counts each frame that unwinds; only a system_error carrying operation_aborted
      // counts as aborted, and any other exception leaves the task.
      auto wait_on = [](std::atomic<int>& u, std::atomic<int>& a, auto make_wait) -> asio::awaitable<void> {
        Unwound note{&u};
        try {
          co_await make_wait();
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) ++a;
        }
      };
      runtime.spawn(wait_on(unwound, aborted,
                            [&q = queue]() -> asio::awaitable<void> { (void)co_await q.async_receive(); }));
      runtime.spawn(wait_on(unwound, aborted, [r = channel->subscribe()]() mutable -> asio::awaitable<void> {
        (void)co_await r.receive();
      }));
      runtime.spawn(wait_on(unwound, aborted,
                            [&r = receiver]() -> asio::awaitable<void> { (void)co_await r.receive(); }));
      runtime.spawn(
          wait_on(unwound, aborted, [&m = mutex]() -> asio::awaitable<void> { (void)co_await m.lock(); }));
      runtime.spawn(wait_on(unwound, aborted,
                            []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }));

      // Every task has started waiting once none can make progress; then shut down.
      while (runtime.task_count() != 5) std::this_thread::yield();
      // Expected to abort all five waits: each task counts one unwind and one abort.
      runtime.shutdown();
      EXPECT_EQ(runtime.task_count(), 0u);
      // A spawn after shutdown is refused and reports false.
      EXPECT_FALSE(runtime.spawn([]() -> asio::awaitable<void> { co_return; }()));
    }
  }
  // Read after both blocks have closed, so the runtime and every waited-on object are gone.
  EXPECT_EQ(unwound.load(), 5);
  EXPECT_EQ(aborted.load(), 5);
  EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace kilu::runtime
