// ICE server URLs (RFC 7064, RFC 7065) and local bind addresses as a configuration gives them,
// turned into what the ICE agent takes.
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

// Local addresses to gather on, each an IP literal with port 0 (any port): "0.0.0.0:0" and
// "[::]:0" stand for every interface of their family, any other address ("127.0.0.1:0",
// "[::1]:0") for itself. Sets the config's families and addresses; a fixed port, a host name or an
// empty list is refused with "Endereço local inválido".
Status read_bind_addresses(const std::vector<std::string>& addresses, IceAgentConfig& config);

}  // namespace kilu::rtc
