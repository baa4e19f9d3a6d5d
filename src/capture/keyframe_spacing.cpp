/*
 * Computes how long raised keyframe requests must still wait, from the last forced instant
 * KeyframeSpacing keeps.
 */
#include "capture/keyframe_spacing.h"

#include <algorithm>

namespace kilu::capture {

std::optional<Duration> KeyframeSpacing::wait_left(KeyframeAsks asks, Instant now) const {
  if (!asks.any()) return std::nullopt;
  if (!last_forced_) return Duration::zero();
  const Duration spacing = asks.session ? Duration(kKeyframeSpacing) : Duration(kViewerKeyframeSpacing);
  // Clamped so a last instant after `now` never lengthens the wait; session, 150 ms passed: 200 -
  // 150 = 50 ms left.
  const Duration passed = std::max(now - *last_forced_, Duration::zero());
  return std::max(spacing - passed, Duration::zero());
}

}  // namespace kilu::capture
