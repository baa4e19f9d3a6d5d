// KeyframeSpacing: how soon the encoder thread may force a keyframe for the requests raised. Every
// keyframe goes to every peer of the session, so a request is of one of two kinds:
// - the session's (KeyframeHandle::request): served once kKeyframeSpacing, the encoder's own
//   limit, has passed since the last forced keyframe;
// - a viewer's (KeyframeHandle::request_for_viewer): bounded for the whole session however many
//   viewers ask, served once kViewerKeyframeSpacing has passed since the last forced keyframe of
//   any cause, so that viewers that keep up are not paid for those that do not.
// Any thread raises requests (BroadcastState); this record is the encoder thread's (EncodePipeline).
#pragma once

#include <chrono>
#include <optional>

#include "capture/media_types.h"

namespace kilu::capture {

inline constexpr std::chrono::milliseconds kKeyframeSpacing{200};
inline constexpr std::chrono::milliseconds kViewerKeyframeSpacing{1000};

// Which kinds of keyframe request are raised.
struct KeyframeAsks {
  bool session = false;
  bool viewer = false;
  bool any() const { return session || viewer; }
};

class KeyframeSpacing {
 public:
  // How long the raised requests must still wait at `now`, none when none is raised: 0 before the
  // first forced keyframe, else until the spacing of their kind has passed since the last one (a
  // session request among them: kKeyframeSpacing); a last one later than `now` counts as just now.
  std::optional<Duration> wait_left(KeyframeAsks asks, Instant now) const;
  // The encoder forced a keyframe for the picture stamped `at`.
  void forced(Instant at) { last_forced_ = at; }

 private:
  std::optional<Instant> last_forced_;
};

}  // namespace kilu::capture
