/*
 * Keeps each spawned task's strand and cancellation signal in tasks_ under mutex_. Spawn's
 * completion handler removes the entry again, and shutdown uses the set both to cancel the running
 * tasks and to learn when all have ended.
 */
#include "runtime/runtime.h"

namespace kilu::runtime {

Runtime::Runtime(Options options)
    : options_(options),
      workers_(options.worker_threads == 0 ? 1 : options.worker_threads),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {}

Runtime::~Runtime() {
  shutdown();
}

bool Runtime::spawn(boost::asio::awaitable<void> task) {
  auto entry = std::make_shared<TaskEntry>(workers_.get_executor());
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.insert(entry);
  }
  // The completion handler captures entry, so the strand and signal stay alive until task_ended
  // runs.
  boost::asio::co_spawn(entry->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            entry->signal.slot(), [this, entry](std::exception_ptr) { task_ended(entry); }));
  return true;
}

void Runtime::task_ended(const std::shared_ptr<TaskEntry>& entry) {
  std::lock_guard lock(mutex_);
  tasks_.erase(entry);
  if (tasks_.empty()) tasks_ended_.notify_all();
}

bool Runtime::post_blocking(std::function<void()>& job) {
  std::lock_guard lock(mutex_);
  if (blocking_stopping_) return false;
  boost::asio::post(blocking_.get_executor(), std::move(job));
  return true;
}

bool Runtime::on_worker_thread() const {
  return workers_.get_executor().running_in_this_thread();
}

std::size_t Runtime::task_count() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void Runtime::shutdown() {
  std::set<std::shared_ptr<TaskEntry>> running;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    // The set is copied so the signals can be posted without holding mutex_, which task_ended also
    // locks.
    running = tasks_;
  }
  // A cancellation signal belongs to its task's strand, so it is emitted there.
  for (const auto& entry : running) {
    boost::asio::post(entry->strand,
                      [entry] { entry->signal.emit(boost::asio::cancellation_type::terminal); });
  }
  {
    std::unique_lock lock(mutex_);
    // Returns after shutdown_grace even if tasks remain; the pools are stopped regardless.
    tasks_ended_.wait_for(lock, options_.shutdown_grace, [&] { return tasks_.empty(); });
  }
  // Blocking jobs already running finish; their tasks were cancelled or ended above.
  {
    std::lock_guard lock(mutex_);
    // Set before the pool stops, so post_blocking refuses jobs from here on instead of posting
    // them to a stopped pool.
    blocking_stopping_ = true;
  }
  blocking_.stop();
  blocking_.join();
  workers_.stop();
  workers_.join();
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

}  // namespace kilu::runtime
