// ICE candidates (RFC 8839 attribute syntax) as the signalling carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilu::rtc {

enum class CandidateType { host, server_reflexive, peer_reflexive, relay };

// "host", "srflx", "prflx", "relay": the word of the attribute, which the statistics use too.
const char* to_string(CandidateType type);

struct CandidateLine {
  std::string foundation;
  std::uint16_t component = 1;
  std::string transport;  // "udp" or "tcp", lower case
  std::uint32_t priority = 0;
  std::string address;  // IP literal, or a name ending in ".local"
  std::uint16_t port = 0;
  CandidateType type = CandidateType::host;
  std::string related_address;
  std::uint16_t related_port = 0;

  bool is_mdns() const;
  std::string to_string() const;  // "candidate:..." without "a="
};

// Parses "candidate:..." (an "a=" prefix is accepted). Malformed lines are an error.
Result<CandidateLine> parse_candidate(std::string_view line);

// The form a signalling channel carries (the W3C RTCIceCandidateInit).
struct IceCandidate {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;  // the STUN or TURN server it came from, when known
};

}  // namespace kilu::rtc
