/*
 * Turns configured ICE server URLs and local bind addresses into IceServerAddress entries and
 * IceAgentConfig fields, using inet_pton to tell IP literals from names. parse_ice_server_url
 * picks the server kind from the scheme and the transport query, then uses split_host_port to
 * separate host and port, falling back on the scheme's default port. is_ip_literal decides later
 * whether a host still needs resolving.
 */
#include "rtc/ice_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "rtc/sentences.h"
#include "rtc/text.h"

namespace kilu::rtc {

namespace {

// "host", "host:port", "[v6]", "[v6]:port" -> host and port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view s,
                                                                     std::uint16_t default_port) {
  if (s.empty()) return std::nullopt;
  std::string host;
  std::string_view port_text;
  // A bracketed host may contain colons, so only the text after ']' can hold a port: "[::1]:5000"
  // gives host "::1" and port 5000, and "[::1]x" is refused.
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = s.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(s.substr(0, colon));
      port_text = s.substr(colon + 1);
    } else {
      host = std::string(s);
    }
  }
  if (host.empty()) return std::nullopt;
  std::uint16_t port = default_port;
  if (!port_text.empty()) {
    auto p = parse_uint<std::uint16_t>(port_text);
    // A port of 0, or text that parse_uint does not accept, fails the whole URL rather than
    // falling back on the default.
    if (!p || *p == 0) return std::nullopt;
    port = *p;
  }
  return std::make_pair(host, port);
}

}  // namespace

bool is_ip_literal(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

Status read_bind_addresses(const std::vector<std::string>& addresses, IceAgentConfig& config) {
  // The config is reset before reading, so nothing from an earlier call survives; on an error it
  // keeps only what was read before the bad entry.
  config.ipv4 = config.ipv6 = false;
  config.local_ips.clear();
  for (const auto& a : addresses) {
    const std::string_view text(a);
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(colon + 1) != "0")
      return error_with_detail(sentences::kInvalidLocalAddress, a);
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    in6_addr v6;
    in_addr v4;
    const std::string ip(host);
    const bool is_v6 = bracketed && inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
    const bool is_v4 = !bracketed && inet_pton(AF_INET, ip.c_str(), &v4) == 1;
    if (!is_v4 && !is_v6) return error_with_detail(sentences::kInvalidLocalAddress, a);
    if (is_v4 && v4.s_addr == INADDR_ANY)
      config.ipv4 = true;
    else if (is_v6 && IN6_IS_ADDR_UNSPECIFIED(&v6))
      config.ipv6 = true;
    else
      config.local_ips.push_back(ip);
  }
  // Reached with nothing set only when the list is empty.
  if (!config.ipv4 && !config.ipv6 && config.local_ips.empty()) return Error(sentences::kInvalidLocalAddress);
  return {};
}

Result<std::optional<IceServerAddress>> parse_ice_server_url(const std::string& url,
                                                             const IceServer& server) {
  IceServerAddress out;
  out.url = url;
  std::string_view rest;
  bool tls = false;
  if (url.starts_with("stun:")) {
    out.kind = IceServerKind::stun;
    rest = std::string_view(url).substr(5);
  } else if (url.starts_with("stuns:")) {
    // An empty optional rather than an error: the URL is accepted but yields no server.
    return std::optional<IceServerAddress>{};
  } else if (url.starts_with("turn:")) {
    out.kind = IceServerKind::turn_udp;
    rest = std::string_view(url).substr(5);
  } else if (url.starts_with("turns:")) {
    out.kind = IceServerKind::turn_tls;
    tls = true;
    rest = std::string_view(url).substr(6);
  } else {
    return error_with_detail(sentences::kInvalidIceServer, url);
  }
  const auto query = rest.find('?');
  std::string_view params = query == std::string_view::npos ? "" : rest.substr(query + 1);
  rest = rest.substr(0, query);
  // A STUN URL's query is ignored. For TURN, only transport=udp or transport=tcp is allowed, and
  // tcp on a turns: URL keeps the kind turn_tls.
  if (!params.empty() && out.kind != IceServerKind::stun) {
    if (params == "transport=tcp")
      out.kind = tls ? IceServerKind::turn_tls : IceServerKind::turn_tcp;
    else if (params != "transport=udp")
      return error_with_detail(sentences::kInvalidIceServer, url);
  }
  // Default ports are 5349 for turns: and 3478 otherwise: "turn:example.org?transport=tcp" gives
  // turn_tcp on port 3478.
  auto hp = split_host_port(rest, tls ? 5349 : 3478);
  if (!hp) return error_with_detail(sentences::kInvalidIceServer, url);
  out.ip = hp->first;  // a host name until resolved
  out.port = hp->second;
  // Only TURN entries carry credentials; STUN entries leave them empty.
  if (out.kind != IceServerKind::stun) {
    out.username = server.username;
    out.password = server.credential;
  }
  return std::optional<IceServerAddress>(std::move(out));
}

}  // namespace kilu::rtc
