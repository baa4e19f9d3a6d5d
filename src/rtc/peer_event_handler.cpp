/*
 * Turns each of the four connection state enums into its display name, and gives every
 * PeerEventHandler notification a body that does nothing. A subclass can then override only the
 * notifications it cares about. The job-returning defaults finish at once on the strand without
 * suspending. The two plain-call defaults ignore their argument.
 */
#include "rtc/peer_event_handler.h"

namespace kilu::rtc {

// Only `unspecified` maps to a capitalised name; every other value gives the lowercase spelling
// the header lists.
const char* to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::unspecified:
      return "Unspecified";
    case PeerConnectionState::new_:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast; it then falls
  // back to the same name as `unspecified`.
  return "Unspecified";
}
const char* to_string(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::new_:
      return "new";
    case IceConnectionState::checking:
      return "checking";
    case IceConnectionState::connected:
      return "connected";
    case IceConnectionState::completed:
      return "completed";
    case IceConnectionState::failed:
      return "failed";
    case IceConnectionState::disconnected:
      return "disconnected";
    case IceConnectionState::closed:
      return "closed";
  }
  return "new";
}
const char* to_string(IceGatheringState s) {
  switch (s) {
    case IceGatheringState::new_:
      return "new";
    case IceGatheringState::gathering:
      return "gathering";
    case IceGatheringState::complete:
      return "complete";
  }
  return "new";
}
// `have_remote_offer` is written with hyphens, "have-remote-offer", while every other name here
// matches its enumerator without the trailing underscore.
const char* to_string(SignalingState s) {
  switch (s) {
    case SignalingState::stable:
      return "stable";
    case SignalingState::have_remote_offer:
      return "have-remote-offer";
    case SignalingState::closed:
      return "closed";
  }
  return "stable";
}

// Each default completes at once, so a handler that overrides nothing still lets the connection
// run its jobs in order.
Job PeerEventHandler::on_ice_candidate(IceCandidate) {
  co_return;
}
Job PeerEventHandler::on_ice_candidate_error(IceCandidateError) {
  co_return;
}
Job PeerEventHandler::on_signaling_state_change(SignalingState) {
  co_return;
}
Job PeerEventHandler::on_ice_connection_state_change(IceConnectionState) {
  co_return;
}
Job PeerEventHandler::on_ice_gathering_state_change(IceGatheringState) {
  co_return;
}
Job PeerEventHandler::on_connection_state_change(PeerConnectionState) {
  co_return;
}
// These two run as plain calls while the chain runs, so the defaults do no work there.
void PeerEventHandler::on_keyframe_request(const KeyframeRequest&) {}
void PeerEventHandler::on_target_bitrate(const TargetBitrate&) {}

}  // namespace kilu::rtc
