// SessionPeerEvents: the handler the program gives every peer connection of a session. Of the
// stack's nine notifications two act: a local ICE candidate is reported to the page, and a
// connection-state change pauses the peer's video on "disconnected" (until a keyframe after the
// pause), resumes it and raises a keyframe on "connected", marks the peer closed on "failed" or
// "closed", and is reported to the page. Both go to the page without the address test.
//
// Of the interceptors' notices (peer_interceptors.h), a keyframe request asks the broadcast for a
// keyframe (it has passed the peer's chain, a viewer's throttle included) of a viewer's kind, or
// for the preview as on_keyframe_request says; the target bitrate is kept in the peer's record for
// the statistics (the start value until the first comes; the preview's never changes).
// "connected" asks directly: a peer's first picture is the session's event.
//
// A connection the program closes itself (a new answer for the same peer id, a peer close, the
// stop, the video sender's finish) is silenced first (Viewer::silence): from then on it reports
// nothing to the page, so a late "closed" of the old connection never lands under a peer id that a
// new connection holds. Its flags and keyframe requests still work.
//
// Threads: the jobs and the notices run on the connection's strand.
#pragma once

#include <memory>
#include <string>

#include "capture/broadcast.h"
#include "media/media_events.h"
#include "media/media_session.h"
#include "media/viewer.h"
#include "rtc/peer_event_handler.h"

namespace kilu::media {

class SessionPeerEvents final : public rtc::PeerEventHandler {
 public:
  SessionPeerEvents(std::shared_ptr<Viewer> viewer, capture::KeyframeHandle keyframe)
      : viewer_(std::move(viewer)), keyframe_(std::move(keyframe)) {}

  rtc::Job on_ice_candidate(rtc::IceCandidate candidate) override;
  rtc::Job on_connection_state_change(rtc::PeerConnectionState state) override;
  void on_keyframe_request(const rtc::KeyframeRequest& request) override;
  void on_target_bitrate(const rtc::TargetBitrate& target) override;

 private:
  std::shared_ptr<Viewer> viewer_;
  capture::KeyframeHandle keyframe_;
};

// {"candidate":{"candidate":…,"sdpMLineIndex":…,"sdpMid":…,"url":…,"usernameFragment":…},
//  "kind":"candidate","peer":…,"session":…}; `url` only when known.
std::string candidate_event_json(std::string_view session, std::string_view peer,
                                 const rtc::IceCandidate& candidate);
// {"kind":"connection","peer":…,"session":…,"state":…}
std::string connection_event_json(std::string_view session, std::string_view peer, std::string_view state);

}  // namespace kilu::media
