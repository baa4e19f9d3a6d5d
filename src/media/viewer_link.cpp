/*
 * Clamps viewer target bitrates and tracks one viewer's video flow: reset closes the running flow
 * into ended_flow, kept_up measures that flow against kFlowed, and keyframe_time turns keyframe
 * size into sending time.
 */
#include "media/viewer_link.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kilu::media {

double clamp_target_bitrate(double bps) {
  if (std::isnan(bps)) return kMinTargetBitrate;
  return std::clamp(bps, kMinTargetBitrate, kMaxTargetBitrate);
}

void ViewerLink::reset(rtc::Instant at) {
  ended_flow.reset();
  if (flowing_since) ended_flow.emplace(*flowing_since, at);
  flowing_since.reset();
}

bool ViewerLink::kept_up(rtc::Instant now, std::optional<rtc::Instant> asked) const {
  std::optional<rtc::Instant> from = flowing_since;
  rtc::Instant until = now;
  if (!from && ended_flow) {
    from = ended_flow->first;
    until = std::min(now, ended_flow->second);
  }
  if (!from) return false;
  // Flow before the previous request does not count; flowing since 0 s, asked at 0.5 s, now at 1.2
  // s gives 0.7 s, under kFlowed, so false.
  if (asked) from = std::max(*from, *asked);
  return *from <= until && until - *from >= kFlowed;
}

std::chrono::nanoseconds ViewerLink::keyframe_time() const {
  if (!(keyframe_bits > 0) || !(target_bps > 0)) return {};
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(keyframe_bits / clamp_target_bitrate(target_bps) * 1e9));
}

}  // namespace kilu::media
