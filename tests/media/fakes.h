// Fakes of the platform below a media session: a capture backend whose capturer records the
// thread that stops it, and an event sink that keeps every event.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capturer.h"
#include "media/media_events.h"

namespace kilu::media::testing {

// Runs `task` to its end on a context of this thread (for tasks that wait on nothing else).
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  // The task's result is carried out of the coroutine in an optional and moved out only after
  // io.run() has returned, so it is read once the task has finished.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, wrapped(std::move(task)), boost::asio::use_future);
  // io.run() returns once the spawned coroutine has ended, and future.get() then either yields its
  // value or rethrows the exception the task threw.
  io.run();
  return std::move(*future.get());
}

// For tasks with no value there is nothing to carry, so the task is spawned as it is; future.get()
// still surfaces its exception.
inline void run_task(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  future.get();
}

// The state is shared through a shared_ptr by the backend and every capturer it starts, so a test
// can still inspect the sink, target and stop thread after the capturer is gone. The mutex guards
// sink, stopped_on and target; the two flags are atomics read without it.
struct FakeCapture {
  std::mutex mutex;
  std::unique_ptr<capture::FrameSink> sink;
  std::atomic<bool> stopped{false};
  std::atomic<bool> minimised{false};
  std::thread::id stopped_on;
  capture::CaptureTarget target;
};

class FakeCapturer final : public capture::Capturer {
 public:
  explicit FakeCapturer(std::shared_ptr<FakeCapture> c) : capture_(std::move(c)) {}
  // A capturer destroyed without an explicit stop still records its stop and drops the sink.
  ~FakeCapturer() override { (void)stop(); }
  Status stop() override {
    std::lock_guard lock(capture_->mutex);
    // exchange lets only the first stop record the thread and release the sink; later calls,
    // including the destructor's, change nothing and still report success.
    if (!capture_->stopped.exchange(true)) {
      capture_->stopped_on = std::this_thread::get_id();
      // The sink is released under the same mutex a test holds while delivering frames, so it
      // cannot vanish in the middle of a delivery.
      capture_->sink.reset();
    }
    return ok_status();
  }
  bool finished() const override { return capture_->stopped.load(); }
  bool minimised() const override { return capture_->minimised.load(); }

 private:
  std::shared_ptr<FakeCapture> capture_;
};

class FakeBackend final : public capture::CaptureBackend {
 public:
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::string refuse;  // non-empty: start fails with it
  bool probe_borderless_capture() override { return true; }
  Result<std::vector<capture::MonitorSource>> list_monitors() override {
    return std::vector<capture::MonitorSource>{};
  }
  Result<std::vector<capture::WindowSource>> list_windows() override {
    return std::vector<capture::WindowSource>{};
  }
  Result<std::unique_ptr<capture::Capturer>> start(capture::CaptureTarget target,
                                                   const capture::CaptureSettings&,
                                                   std::unique_ptr<capture::FrameSink> sink) override {
    // A refusal returns before the lock is taken, leaving the shared capture state as it was.
    if (!refuse.empty()) return Error(refuse);
    std::lock_guard lock(capture->mutex);
    // Every start writes into the backend's single FakeCapture, so all capturers of one backend
    // share one sink slot and one stopped flag.
    capture->sink = std::move(sink);
    capture->target = target;
    return std::make_unique<FakeCapturer>(capture);
  }
};

// Events arrive from connection threads and are appended under the mutex. sessions() and peers()
// return copies, so a test can read them while appending goes on.
class RecordingSink final : public MediaEventSink {
 public:
  void session_event(const std::string& json) override {
    std::lock_guard lock(mutex);
    session_events.push_back(json);
  }
  void peer_event(const std::string& json) override {
    std::lock_guard lock(mutex);
    peer_events.push_back(json);
  }
  std::vector<std::string> sessions() {
    std::lock_guard lock(mutex);
    return session_events;
  }
  std::vector<std::string> peers() {
    std::lock_guard lock(mutex);
    return peer_events;
  }

  std::mutex mutex;
  std::vector<std::string> session_events;
  std::vector<std::string> peer_events;
};

}  // namespace kilu::media::testing
