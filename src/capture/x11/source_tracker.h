// What one capture follows on the X server: a monitor (a rectangle of the root window) or a
// window (its Composite pixmap). The capture loop feeds it the connection's events and asks it
// where the next frame is read from.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

#include "capture/capturer.h"

namespace kilu::capture::x11 {

// Where a frame is read from: a rectangle of a drawable, and where that rectangle is on the screen.
struct FrameArea {
  xcb_drawable_t drawable = 0;  // 0 when there is nothing to read now
  std::int16_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

class SourceTracker {
 public:
  enum class Change { none, dirty, gone };

  virtual ~SourceTracker() = default;
  // What an event means for the capture: nothing, new content or size, or the source is gone.
  virtual Change handle_event(const xcb_generic_event_t* event) = 0;
  // A damage event of `area` (in the damaged drawable's coordinates) concerns this source.
  virtual bool damage_concerns(const xcb_rectangle_t& area) const = 0;
  // The drawable whose damage is followed.
  virtual xcb_drawable_t damage_drawable() const = 0;
  virtual FrameArea frame_area() const = 0;
  // The frame's top-left corner on the screen; asks the server for a window.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> screen_origin() const = 0;
  // The window's state for the sink; none for a monitor.
  virtual std::optional<WindowMetrics> window_metrics() const = 0;
  // Set when the source can no longer be read although it is there (the capture ends with it).
  virtual std::optional<Error> failure() const { return std::nullopt; }
};

}  // namespace kilu::capture::x11
