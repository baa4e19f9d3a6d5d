// The permission check applied to every IPC call before the dispatcher sees it: a command is
// allowed when one of its grants names the calling window and webview and fits the calling page
// (a local page of the program's own origin, or a remote page matching the grant's URL pattern).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/config.h"

namespace kilu::desktop {

// A strictly parsed absolute URL of the form scheme://[userinfo@]host[:port][/path][?query][#fragment].
// Scheme and host are lower-cased. Anything else (no "//", white space or control characters, a
// backslash, an empty host, a bad port, percent-escapes or unusual characters in the host) does
// not parse.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" when the URL has none
};

std::optional<ParsedUrl> parse_url(std::string_view text);

// The page is served by the program's local asset origin (kilu://localhost).
bool is_local_page(std::string_view page_url);

// Whether the page matches a pattern "scheme://host/*": same scheme, same host, same effective
// port (443 for https and 80 for http when none is written), any path.
bool matches_url_pattern(std::string_view pattern, std::string_view page_url);

// Allowed, or "Command " + command + " not allowed by ACL".
Status check_permission(std::string_view command, std::string_view window_label,
                        std::string_view webview_label, std::string_view page_url,
                        const ResolvedGrants& grants);
// The same against the built-in configuration.
Status check_permission(std::string_view command, std::string_view window_label,
                        std::string_view webview_label, std::string_view page_url);

}  // namespace kilu::desktop
