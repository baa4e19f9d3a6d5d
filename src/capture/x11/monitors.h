// RandR monitors: the list of the screen's monitors, and the tracker of one captured monitor,
// which follows RandR's changes (a moved or resized monitor; a removed one ends the capture). The
// server tells of changes to its outputs with RandR events, and of monitors that clients define
// (xrandr --setmonitor) only with a ConfigureNotify of the root window: both are followed.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "capture/x11/connection.h"
#include "capture/x11/source_tracker.h"

namespace kilu::capture::x11 {

// The active RandR monitors, in the server's order; ids are the monitors' name atoms.
Result<std::vector<MonitorSource>> list_monitors(const Connection& conn);

class MonitorTracker final : public SourceTracker {
 public:
  // Fails with "Monitor indisponível" when no active monitor has the id, or the RandR sentence.
  static Result<std::unique_ptr<MonitorTracker>> open(const Connection& conn, std::uint32_t id);

  Change handle_event(const xcb_generic_event_t* event) override;
  bool damage_concerns(const xcb_rectangle_t& area) const override;
  xcb_drawable_t damage_drawable() const override { return conn_.root(); }
  FrameArea frame_area() const override;
  std::optional<std::pair<std::int32_t, std::int32_t>> screen_origin() const override {
    return std::pair{rect_.x, rect_.y};
  }
  std::optional<WindowMetrics> window_metrics() const override { return std::nullopt; }

 private:
  MonitorTracker(const Connection& conn, std::uint32_t id) : conn_(conn), id_(id) {}
  // Takes the monitor's rectangle from the list; false when it is no longer there.
  bool apply(const std::vector<MonitorSource>& monitors);

  const Connection& conn_;
  std::uint32_t id_;
  std::uint8_t randr_event_ = 0;
  ScreenRect rect_;
};

}  // namespace kilu::capture::x11
