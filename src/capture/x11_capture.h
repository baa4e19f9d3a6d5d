// The capture-session wrapper over XCB. Each capture runs on a thread of its own with its own X
// connection and loop: a monitor (a RandR monitor, grabbed from the root window) or a window
// (redirected with Composite and grabbed from its pixmap), read through MIT-SHM, woken by Damage
// so that a still screen costs nothing, with the cursor from XFixes drawn in on request. Frames
// go to a FrameSink made on that thread; stop() ends the thread from outside through an eventfd.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "capture/capture_handler.h"

namespace kilu::capture {

struct CaptureTarget {
  bool is_window = false;
  std::uint32_t id = 0;  // the X window, or the RandR monitor's name atom
};

// The session settings; an unset value keeps the system default. A value set explicitly that X11
// cannot honour fails the start.
struct CaptureSettings {
  std::optional<bool> cursor;
  std::optional<bool> border;
  std::optional<bool> secondary_windows;
  std::optional<Duration> minimum_update_interval;
  std::optional<bool> dirty_regions;

  // Broadcasts: cursor in, no border (when the border may be left out), secondary windows out.
  static CaptureSettings broadcast(bool borderless);
  // Thumbnails: cursor out, no border.
  static CaptureSettings thumbnail();
};

// A window carrying this property (type CARDINAL, value 1) asks not to be captured: a window
// capture of it does not start. X11 offers no way to leave one window out of a monitor's picture.
inline constexpr char kCaptureExclusionProperty[] = "_KILU_CAPTURE_EXCLUDED";

// X11 draws no border round a captured item, so capture may always run without one.
bool probe_borderless_capture();

struct X11Monitor {
  std::uint32_t id = 0;  // name atom
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
};

// The active RandR monitors of the default display, in the server's order.
Result<std::vector<X11Monitor>> list_x11_monitors();

using FrameSinkFactory = std::function<Result<std::unique_ptr<FrameSink>>(const CaptureEnvironment&)>;

class CaptureSession {
 public:
  // Starts the capture thread and waits until it captures or says why it cannot.
  static Result<std::unique_ptr<CaptureSession>> start(CaptureTarget target, CaptureSettings settings,
                                                       FrameSinkFactory make_sink);
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  // Stops and joins the thread.
  ~CaptureSession();

  // Asks the thread to end and waits for it; returns what ended it (an error of the sink or of the
  // connection, or success).
  Status stop();
  // The thread ended by itself (the target closed, the sink asked to stop or failed).
  bool finished() const { return finished_->load(); }
  // The window target's state as the capture thread tracks it.
  bool source_minimised() const { return minimised_->load(); }

 private:
  CaptureSession() = default;

  std::thread thread_;
  int stop_fd_ = -1;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> minimised_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Status> result_ = std::make_shared<Status>();
  bool joined_ = false;
};

}  // namespace kilu::capture
