// The bodies of the page's peer and quality commands, free of the window system: the desktop rows
// apply the main-window guard, decode the arguments and hand them here with the calling window's
// event sink (and, for visibility, whether that window is minimised).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "media/media_state.h"
#include "media/peer_answer.h"
#include "media/records.h"
#include "media/sentences.h"
#include "rtc/candidate.h"

namespace kilu::media {

inline constexpr std::size_t kMaxCandidateBytes = 4096;

// The `candidate` argument in the W3C RTCIceCandidateInit form: `candidate` (string, required),
// `sdpMid`, `usernameFragment`, `url` (string or null) and `sdpMLineIndex` (integer 0..65535 or
// null); optional keys may be missing, other keys are ignored.
Result<rtc::IceCandidate> read_ice_candidate(const Json& value);

// desktop_media_answer after the guard: the ICE servers' rules, the session, then the answer.
boost::asio::awaitable<Result<AnswerResult>> media_answer(MediaState& state,
                                                          std::shared_ptr<MediaEventSink> window,
                                                          std::string session_id, std::string peer_id,
                                                          std::string sdp, std::vector<IceServer> ice_servers,
                                                          bool preview, PeerNetwork network,
                                                          StartPeerSenders start_senders);

// desktop_media_candidate: hands a remote candidate to the peer's connection.
boost::asio::awaitable<Status> media_candidate(MediaState& state, std::string session_id, std::string peer_id,
                                               rtc::IceCandidate candidate);

// desktop_media_close_peer: removes the peer (an unknown id removes nothing) and closes its
// connection; only the session look-up fails.
boost::asio::awaitable<Status> media_close_peer(MediaState& state, std::shared_ptr<MediaEventSink> window,
                                                std::string session_id, std::string peer_id);

// desktop_media_stats: the page's statistics object of one peer.
boost::asio::awaitable<Result<SortedJson>> collect_peer_stats(MediaState& state, std::string session_id,
                                                              std::string peer_id);

// desktop_media_visibility: whether the page's preview is on screen (false while the main window
// is minimised). Turning it on asks for a keyframe.
boost::asio::awaitable<Status> media_visibility(MediaState& state, std::string session_id, bool visible,
                                                bool window_minimised);

// desktop_media_quality: new capture settings for the running session, starting on a keyframe.
// The session's audio choice is kept.
Status media_quality(MediaState& state, const std::string& session_id, Options options);

}  // namespace kilu::media
