// The notifications a peer connection gives its owner. Each returns a job (a coroutine) that the
// connection runs on its own strand, in the order the notifications happen.
//
// The interceptors' notices that leave the chain's application end (interceptor.h) come as plain
// calls instead, on the strand, while the chain runs: they must not block, and must keep nothing
// of what they are given beyond the call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "rtc/candidate.h"
#include "rtc/interceptor.h"

namespace kilu::rtc {

using Job = boost::asio::awaitable<void>;

enum class PeerConnectionState { unspecified, new_, connecting, connected, disconnected, failed, closed };
enum class IceConnectionState { new_, checking, connected, completed, failed, disconnected, closed };
enum class IceGatheringState { new_, gathering, complete };
enum class SignalingState { stable, have_remote_offer, closed };

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* to_string(PeerConnectionState state);
const char* to_string(IceConnectionState state);
const char* to_string(IceGatheringState state);
const char* to_string(SignalingState state);

struct IceCandidateError {
  std::string address;
  std::uint16_t port = 0;
  std::string url;
  int error_code = 0;
  std::string error_text;
};

class PeerEventHandler {
 public:
  virtual ~PeerEventHandler() = default;
  virtual Job on_ice_candidate(IceCandidate candidate);
  virtual Job on_ice_candidate_error(IceCandidateError error);
  virtual Job on_signaling_state_change(SignalingState state);
  virtual Job on_ice_connection_state_change(IceConnectionState state);
  virtual Job on_ice_gathering_state_change(IceGatheringState state);
  virtual Job on_connection_state_change(PeerConnectionState state);

  // A keyframe request that no interceptor held back.
  virtual void on_keyframe_request(const KeyframeRequest& request);
  // The congestion controller's target (viewers' connections only).
  virtual void on_target_bitrate(const TargetBitrate& target);
};

}  // namespace kilu::rtc
