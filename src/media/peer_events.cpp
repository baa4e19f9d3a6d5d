#include "media/peer_events.h"

namespace kilu::media {

std::string candidate_event_json(std::string_view session, std::string_view peer,
                                 const rtc::IceCandidate& c) {
  SortedJson init = SortedJson::object();
  init["candidate"] = c.candidate;
  init["sdpMid"] = c.sdp_mid ? SortedJson(*c.sdp_mid) : SortedJson(nullptr);
  init["sdpMLineIndex"] = c.sdp_mline_index ? SortedJson(*c.sdp_mline_index) : SortedJson(nullptr);
  init["usernameFragment"] = c.username_fragment ? SortedJson(*c.username_fragment) : SortedJson(nullptr);
  if (c.url) init["url"] = *c.url;
  SortedJson detail = SortedJson::object();
  detail["candidate"] = std::move(init);
  detail["kind"] = "candidate";
  detail["peer"] = std::string(peer);
  detail["session"] = std::string(session);
  return dump_json(detail);
}

std::string connection_event_json(std::string_view session, std::string_view peer, std::string_view state) {
  SortedJson detail = SortedJson::object();
  detail["kind"] = "connection";
  detail["peer"] = std::string(peer);
  detail["session"] = std::string(session);
  detail["state"] = std::string(state);
  return dump_json(detail);
}

rtc::Job SessionPeerEvents::on_ice_candidate(rtc::IceCandidate candidate) {
  const Viewer& v = *viewer_;
  if (!v.silenced() && v.window)
    v.window->peer_event(candidate_event_json(v.session_id, v.peer_id, candidate));
  co_return;
}

rtc::Job SessionPeerEvents::on_connection_state_change(rtc::PeerConnectionState state) {
  Viewer& v = *viewer_;
  if (state == rtc::PeerConnectionState::disconnected) v.flags.pause();
  if (state == rtc::PeerConnectionState::connected) {
    v.flags.resume();
    keyframe_.request();
  }
  if (state == rtc::PeerConnectionState::failed || state == rtc::PeerConnectionState::closed) {
    v.flags.set_peer_closed();
  }
  if (!v.silenced() && v.window) {
    v.window->peer_event(connection_event_json(v.session_id, v.peer_id, rtc::to_string(state)));
  }
  co_return;
}

void SessionPeerEvents::on_keyframe_request(const rtc::KeyframeRequest&) {
  // The preview has no throttle and is the user's own view: the keyframe it waits for is the
  // session's kind, once until a keyframe opens its gate, so that a preview lagging on forces no
  // more; its later requests meanwhile wait with the viewers' (its keyframe may be lost again).
  if (viewer_->preview && viewer_->flags.first_keyframe_ask()) {
    keyframe_.request();
  } else {
    keyframe_.request_for_viewer();
  }
}

void SessionPeerEvents::on_target_bitrate(const rtc::TargetBitrate& target) {
  viewer_->set_target_bitrate(target.bits_per_second);
}

}  // namespace kilu::media
