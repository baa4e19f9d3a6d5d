// Windows: the list of the applications' top-level windows, and the tracker of one captured
// window, redirected with Composite and read from its pixmap, following its size, its mapping and
// its WM_STATE (minimised).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/result.h"
#include "capture/x11/connection.h"
#include "capture/x11/source_tracker.h"

namespace kilu::capture::x11 {

// A window carrying this property (type CARDINAL, value 1) asks not to be captured: a window
// capture of it does not start, and the window list leaves it out. X11 offers no way to leave one
// window out of a monitor's picture.
inline constexpr char kCaptureExclusionProperty[] = "_KILU_CAPTURE_EXCLUDED";

// The windows a window manager manages (those with WM_STATE, found below the window manager's
// frames), normal or minimised, bottom to top; titles from _NET_WM_NAME, else WM_NAME, read up to
// 1 KiB. A title cut there ends at its last whole character; any other is given as it is, valid
// UTF-8 or not.
Result<std::vector<WindowSource>> list_windows(const Connection& conn);

class WindowTracker final : public SourceTracker {
 public:
  // Fails with "Janela indisponível" when the window does not exist, asks not to be captured or
  // cannot be redirected, and with "Composite indisponível" without the extension. `minimised` is
  // kept up to date for readers on other threads.
  static Result<std::unique_ptr<WindowTracker>> open(const Connection& conn, xcb_window_t window,
                                                     std::atomic<bool>& minimised);
  ~WindowTracker() override;

  Change handle_event(const xcb_generic_event_t* event) override;
  bool damage_concerns(const xcb_rectangle_t&) const override { return true; }
  xcb_drawable_t damage_drawable() const override { return window_; }
  FrameArea frame_area() const override;
  std::optional<std::pair<std::int32_t, std::int32_t>> screen_origin() const override;
  std::optional<WindowMetrics> window_metrics() const override;
  std::optional<Error> failure() const override { return failure_; }

 private:
  WindowTracker(const Connection& conn, xcb_window_t window, std::atomic<bool>& minimised)
      : conn_(conn), window_(window), minimised_(minimised) {}
  void read_geometry();
  void name_pixmap();
  void update_minimised();

  const Connection& conn_;
  xcb_window_t window_;
  std::atomic<bool>& minimised_;
  bool redirected_ = false;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
  xcb_pixmap_t pixmap_ = 0;
  bool viewable_ = true, client_known_ = false;
  std::uint32_t client_width_ = 0, client_height_ = 0, border_ = 0;
  std::uint32_t frame_width_ = 0, frame_height_ = 0;
  std::optional<Error> failure_;
};

}  // namespace kilu::capture::x11
