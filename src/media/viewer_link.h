// ViewerLink: what a viewer's VideoDeadline learns of its link, and the verdicts its
// KeyframeThrottle reads (media/peer_interceptors.h). A member of the viewer's record
// (media/viewer.h), the chain's alone: one task at a time drives it.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "rtc/congestion_controller.h"
#include "rtc/rtp.h"

namespace kilu::media {

// The bounds of a viewer's target bitrate: the congestion controller's, and what its pacer follows.
using rtc::kMaxTargetBitrate;
using rtc::kMinTargetBitrate;

// A target clamped to the controller's bounds; a value that is not a number gives the minimum.
double clamp_target_bitrate(double bits_per_second);

struct ViewerLink {
  // Ordinary video that flowed this long says the viewer keeps up: its back-off is short again.
  static constexpr std::chrono::seconds kFlowed{1};

  // Since when ordinary video (not let through) has been leaving without a reset.
  std::optional<rtc::Instant> flowing_since;
  // The flow the latest reset ended: from when, to the reset.
  std::optional<std::pair<rtc::Instant, rtc::Instant>> ended_flow;
  double keyframe_bits = 0;  // the latest keyframe handed in (0 before one)
  double target_bps = 0;     // the latest target, or the initial one: the deadline's and the throttle's

  // The deadline threw the backlog away at `at`: the flow, if any, ends there.
  void reset(rtc::Instant at);
  // Whether the viewer keeps up, for a request at `now`: its latest flow (going on, or ended by the
  // reset that asks) lasted kFlowed, counted from the latest request before this one (`asked`), so
  // that a viewer that keeps asking while its video flows does not keep up.
  bool kept_up(rtc::Instant now, std::optional<rtc::Instant> asked) const;
  // How long the link takes to carry the latest keyframe at the target (0 when unknown).
  std::chrono::nanoseconds keyframe_time() const;
};

}  // namespace kilu::media
