/*
 * Implements the X11 backend by running each capture's CaptureLoop on a thread of its own behind a
 * Capturer. start creates the stop eventfd, launches the thread and blocks until the loop's set_up
 * result comes back through a promise; a failed set-up joins the thread and is returned. stop
 * writes to the eventfd, joins, and returns the status the thread left in the shared block, which
 * the thread keeps alive through its own shared_ptr.
 */
#include "capture/x11/x11_capture.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "capture/x11/capture_loop.h"
#include "capture/x11/monitors.h"
#include "capture/x11/windows.h"

namespace kilu::capture::x11 {
namespace {

// What the capture thread shares with its capturer: set by the thread, read by any thread.
struct ThreadShared {
  std::atomic<bool> finished{false};
  std::atomic<bool> minimised{false};
  Status result;  // written by the thread before `finished`; read after the join
};

class X11Capturer final : public Capturer {
 public:
  X11Capturer() = default;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;
  ~X11Capturer() override {
    (void)stop();
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  Status start(CaptureTarget target, const CaptureSettings& settings, std::unique_ptr<FrameSink> sink) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return Error(system_error_text(errno));
    std::promise<Status> started;
    std::future<Status> ready_future = started.get_future();
    try {
      thread_ = std::jthread([target, settings, sink = std::move(sink), started = std::move(started),
                              stop_fd = stop_fd_, shared = shared_]() mutable {
        Status outcome;
        {
          // The loop lives in its own scope so that it is destroyed, releasing its X resources,
          // before finished turns true.
          CaptureLoop loop(target, settings, stop_fd, shared->minimised);
          Status ready = loop.set_up(std::move(sink));
          const bool ok = ready.ok();
          // The set-up status goes back to start before run begins, so start waits only for
          // set-up, never for the capture itself.
          started.set_value(std::move(ready));
          if (ok) outcome = loop.run();
        }
        shared->result = std::move(outcome);
        shared->finished.store(true);
      });
    } catch (const std::system_error& e) {
      return Error(e.what());
    }
    pthread_setname_np(thread_.native_handle(), "kilu-capture");
    Status ready = ready_future.get();
    // A failed set-up makes the thread end on its own, so this join needs no signal on the
    // eventfd.
    if (!ready) thread_.join();
    return ready;
  }

  Status stop() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      // Adding 1 to the eventfd counter makes it readable and wakes the loop's poll; the join then
      // waits for run to return.
      [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    return shared_->result;
  }
  bool finished() const override { return shared_->finished.load(); }
  bool minimised() const override { return shared_->minimised.load(); }

 private:
  int stop_fd_ = -1;
  // Held by the thread as well, so the flags and result stay valid for whichever side lives
  // longer.
  std::shared_ptr<ThreadShared> shared_ = std::make_shared<ThreadShared>();
  std::jthread thread_;
};

}  // namespace

Result<std::vector<MonitorSource>> X11CaptureBackend::list_monitors() {
  Connection conn;
  KILU_TRY(conn.open());
  return x11::list_monitors(conn);
}

Result<std::vector<WindowSource>> X11CaptureBackend::list_windows() {
  Connection conn;
  KILU_TRY(conn.open());
  return x11::list_windows(conn);
}

Result<std::unique_ptr<Capturer>> X11CaptureBackend::start(CaptureTarget target,
                                                           const CaptureSettings& settings,
                                                           std::unique_ptr<FrameSink> sink) {
  auto capturer = std::make_unique<X11Capturer>();
  KILU_TRY(capturer->start(target, settings, std::move(sink)));
  return std::unique_ptr<Capturer>(std::move(capturer));
}

}  // namespace kilu::capture::x11

namespace kilu::capture {

std::unique_ptr<CaptureBackend> make_platform_capture_backend() {
  return std::make_unique<x11::X11CaptureBackend>();
}

}  // namespace kilu::capture
