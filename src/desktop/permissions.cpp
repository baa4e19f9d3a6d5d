#include "desktop/permissions.h"

#include <algorithm>
#include <charconv>

#include "shell/sentences.h"

namespace kilu::desktop {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_host_name(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; });
}

bool valid_ipv6_literal(std::string_view host) {
  // "[...]" with hexadecimal digits, colons and dots (an embedded IPv4 tail) inside.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  auto inner = host.substr(1, host.size() - 2);
  return std::all_of(inner.begin(), inner.end(), [](char c) {
    return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
  });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

std::optional<std::uint16_t> effective_port(const ParsedUrl& url) {
  return url.port ? url.port : default_port(url.scheme);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Bytes at or below space, DEL and backslashes reject the whole text instead of being
  // normalised, as parse_web_url would normalise backslashes.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '\\';
      })) {
    return std::nullopt;
  }
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  ParsedUrl url;
  url.scheme = lowered(text.substr(0, colon));

  std::string_view rest = text.substr(colon + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // User information ends at the last '@' of the authority; it takes no part in matching.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080", host is "[::1]" and port is "8080". Anything but ":" after "]" fails.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!valid_ipv6_literal(host)) return std::nullopt;
  } else {
    // The first ':' splits host from port, so a second colon ends up in the port and fails the
    // digit test.
    if (const auto c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (!valid_host_name(host)) return std::nullopt;
  }
  url.host = lowered(host);

  if (!port.empty()) {
    // Digits only, so a sign or "0x" fails. The 65535 cap keeps the value in uint16. An empty port
    // after ":" leaves port unset.
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }

  const auto path_end = tail.find_first_of("?#");
  const std::string_view path = tail.substr(0, path_end);
  url.path = path.empty() ? std::string(1, '/') : std::string(path);
  return url;
}

bool is_local_page(std::string_view page_url) {
  auto url = parse_url(page_url);
  // Any written port makes the page non-local.
  return url && url->scheme == kLocalScheme && url->host == kLocalHost && !url->port;
}

bool matches_url_pattern(std::string_view pattern, std::string_view page_url) {
  auto wanted = parse_url(pattern);
  auto page = parse_url(page_url);
  if (!wanted || !page || wanted->path != "/*") return false;
  return page->scheme == wanted->scheme && page->host == wanted->host &&
         effective_port(*page) == effective_port(*wanted);
}

Status check_permission(std::string_view command, std::string_view window_label,
                        std::string_view webview_label, std::string_view page_url,
                        const ResolvedGrants& grants) {
  // The denied list overrides every grant. A grant needs exactly equal window and webview labels,
  // then the page test of its context. No match, or an address that fails to parse, ends in
  // command_not_allowed.
  if (!grants.denied.contains(command)) {
    if (auto found = grants.allowed.find(command); found != grants.allowed.end()) {
      for (const auto& grant : found->second) {
        if (grant.window != window_label || grant.webview != webview_label) continue;
        const bool fits = grant.context == GrantContext::local
                              ? is_local_page(page_url)
                              : matches_url_pattern(grant.url_pattern, page_url);
        if (fits) return ok_status();
      }
    }
  }
  return Error(shell::sentences::command_not_allowed(command));
}

Status check_permission(std::string_view command, std::string_view window_label,
                        std::string_view webview_label, std::string_view page_url) {
  return check_permission(command, window_label, webview_label, page_url, app_config().grants);
}

}  // namespace kilu::desktop
