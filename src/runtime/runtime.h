// The asynchronous runtime: a pool of worker threads that runs tasks (C++20 coroutines on
// Boost.Asio) and a separate pool for blocking work, so a slow probe, file or network job never
// holds up the tasks. Timers, queues, channels and locks for tasks live beside this header.
//
// Shutdown (explicit or by the destructor) refuses new work, cancels every task's pending wait,
// lets the tasks unwind, then joins every thread of both pools.
// Whatever the tasks use (queues, channels, locks, states) must outlive the runtime: declare the
// runtime after those objects, so it is shut down first.
//
// In a task, never build a lambda with captures or a braced aggregate as a temporary inside a
// co_await expression (`co_await rt.run_blocking([ptr] {...})`, `co_await f(Entry{a, b})`):
// GCC 12 destroys the captured or aggregated members of such a temporary twice (a shared_ptr then
// releases its object while others still hold it). Name the object first and move or pass it:
// `auto job = [ptr] {...}; co_await rt.run_blocking(std::move(job));`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "runtime/sentences.h"

namespace kilu::runtime {

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 2;
    std::size_t blocking_threads = 8;
    // How long shutdown lets cancelled tasks unwind before the pools are stopped anyway.
    std::chrono::milliseconds shutdown_grace{5000};
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  using Executor = boost::asio::thread_pool::executor_type;
  Executor executor() { return workers_.get_executor(); }

  // Runs the task detached on the worker pool, on its own strand. Returns false (the task never
  // runs) once shutdown has begun. An exception that escapes the task ends only that task.
  bool spawn(boost::asio::awaitable<void> task);

  // Runs `work` on the blocking pool and resumes the awaiting task with its result. An exception
  // from `work` becomes an error (sentences::kBlockingFailedMessage and its text), as does a call after
  // shutdown has begun. `work` cannot be interrupted: a cancelled awaiter still waits for it.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<Result<R>> run_blocking(F work);

  // Runs `job` on the blocking pool without waiting for it. Returns false, leaving the job with
  // the caller, once the blocking pool is stopping. A job queued but not yet started when the
  // pool stops is destroyed without running, so a job that owns a resource must release it in its
  // destructor too.
  bool post_blocking(std::function<void()>& job);

  // The calling thread is one of the worker pool's (a task is running on it).
  bool on_worker_thread() const;

  // Cancels every task's pending wait, waits (up to the grace time) for the tasks to end, lets the
  // blocking jobs already running finish, and joins all threads. Idempotent.
  void shutdown();

  // Tasks spawned and not yet ended.
  std::size_t task_count() const;

 private:
  struct TaskEntry {
    boost::asio::strand<Executor> strand;
    boost::asio::cancellation_signal signal;
    explicit TaskEntry(Executor executor) : strand(boost::asio::make_strand(executor)) {}
  };

  void task_ended(const std::shared_ptr<TaskEntry>& entry);

  Options options_;
  mutable boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
  mutable std::mutex mutex_;
  std::condition_variable tasks_ended_;
  std::set<std::shared_ptr<TaskEntry>> tasks_;
  bool stopping_ = false;
  bool blocking_stopping_ = false;
  bool stopped_ = false;
};

// Suspends the task for a while or until a time point; cancellable.
template <class Rep, class Period>
boost::asio::awaitable<void> sleep_for(std::chrono::duration<Rep, Period> duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class F, class R>
boost::asio::awaitable<Result<R>> Runtime::run_blocking(F work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) co_return Error(sentences::kBlockingFailedMessage);
  }
  // The job's value travels in an optional: the spawn needs a default-constructible value.
  auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result<R>>> {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        co_return Result<R>();
      } else {
        co_return Result<R>(work());
      }
    } catch (const std::exception& e) {
      co_return Result<R>(error_with_detail(sentences::kBlockingFailedMessage, e.what()));
    } catch (...) {
      co_return Result<R>(Error(sentences::kBlockingFailedMessage));
    }
  };
  // The job is awaited without a cancellation slot. It cannot be interrupted anyway, and Asio
  // would otherwise hand a cancellation to the blocking pool through a pointer into this frame's
  // slot, which the job's completion may already have freed on the awaiting strand.
  auto result = co_await boost::asio::co_spawn(
      blocking_.get_executor(), std::move(job),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  if (!result) co_return Error(sentences::kBlockingFailedMessage);
  co_return std::move(*result);
}

}  // namespace kilu::runtime
