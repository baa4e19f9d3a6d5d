// ICE server URLs (RFC 7064, RFC 7065) as a configuration gives them, turned into what the ICE
// agent takes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/ice_agent.h"

namespace kilu::rtc {

struct IceServer {
  std::vector<std::string> urls;  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:..."
  std::string username;
  std::string credential;
};

// One configured URL, its host not yet resolved: `ip` holds the host as written (an IP literal
// or a name). "stuns:" has no libnice counterpart and gives nothing.
Result<std::optional<IceServerAddress>> parse_ice_server_url(const std::string& url, const IceServer& server);

bool is_ip_literal(const std::string& host);

}  // namespace kilu::rtc
