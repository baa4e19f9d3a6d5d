/*
 * Sorts main-window addresses by first reducing them to a canonical WebUrl with QUrl in tolerant
 * mode and then testing only that form. parse_web_url rewrites backslashes before the query, drops
 * default ports and empty user information, resolves dot segments and derives policy_path, in
 * which encoded slashes and backslashes also split segments. is_trusted_origin compares the result
 * with SiteSettings. check_web_url adds length, control-character and blocked-path tests for
 * browser hand-offs. decide_main_navigation yields stay, hand_off or refuse, and the two hooks act
 * on that.
 */
#include "desktop/navigation.h"

#include <QString>
#include <QUrl>

#include <array>
#include <vector>

#include "base/ascii.h"
#include "desktop/config.h"
#include "desktop/sentences.h"

namespace kilu::desktop {
namespace {

// Compared with policy_path after trailing slashes are removed, so "/ajuda/" hands off too but
// "/ajuda/x" does not.
constexpr std::array<std::string_view, 5> kBrowserPaths = {"/ajuda", "/termos", "/reembolso", "/downloads",
                                                           "/privacidade"};
// Plain prefixes: "/admin" also catches "/administracao", while "/api/" needs its slash, so a bare
// "/api" stays.
constexpr std::array<std::string_view, 3> kBrowserPrefixes = {"/documentos/", "/admin", "/api/"};

bool is_web_scheme(std::string_view text) {
  return starts_with_ignoring_case(text, "https:") || starts_with_ignoring_case(text, "http:");
}

// RFC 3986 remove_dot_segments over "/"-separated segments; the result starts with "/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading slash is skipped so it gives no empty first segment. Looping while start <= size
  // turns a trailing "/" into a final empty segment: "/a/" yields "a" and "", which rebuild to
  // "/a/".
  std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  bool trailing_slash = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      // ".." at the root pops nothing, so "/../x" becomes "/x". A final "." or ".." keeps a
      // trailing slash, so "/a/b/.." gives "/a/".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string result;
  for (std::string_view segment : out) {
    result += '/';
    result += segment;
  }
  if (trailing_slash || result.empty()) result += '/';
  return result;
}

// Encoded separators read as separators, so "/api%2Fx" is tested as "/api/x".
std::string policy_path_of(const std::string& path) {
  std::string text;
  text.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      char a = path[i + 1];
      // ORing 0x20 lowers a hex letter, so "%2F" and "%2f" match, as do "%5C" and "%5c" (an
      // encoded backslash).
      char b = static_cast<char>(path[i + 2] | 0x20);
      if ((a == '2' && b == 'f') || (a == '5' && b == 'c')) {
        text += '/';
        i += 2;
        continue;
      }
    }
    text += path[i];
  }
  // Dot segments are resolved again after the split, so "/x%2F..%2Fapi/y" is tested as "/api/y".
  return remove_dot_segments(text);
}

std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool has_forbidden_character(std::string_view text) {
  // Below U+0020, U+007F, and U+0080 to U+009F (encoded in UTF-8 as C2 80 to C2 9F).
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

const SiteSettings& site_settings() {
  static const SiteSettings settings{std::string(kServiceHost), std::string(kOfflinePageUrl)};
  return settings;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  std::string input(text);
  if (is_web_scheme(input)) {
    // Web addresses read "\" as "/" before the query, as browsers do.
    std::size_t end = input.find_first_of("?#");
    if (end == std::string::npos) end = input.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (input[i] == '\\') input[i] = '/';
    }
  }
  QUrl url(QString::fromStdString(input), QUrl::TolerantMode);
  if (!url.isValid() || url.isRelative()) return std::nullopt;

  // The standard form of a web address has no default port and no empty user information.
  const bool web_scheme = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
  if (web_scheme) {
    const int default_port = url.scheme() == QLatin1String("https") ? 443 : 80;
    if (url.port() == default_port) url.setPort(-1);
    if (url.userName().isEmpty() && url.password().isEmpty()) url.setUserInfo(QString());
  }

  WebUrl out;
  out.scheme = url.scheme().toStdString();
  out.host = url.host(QUrl::FullyEncoded).toStdString();
  out.port = url.port();
  out.has_user = !url.userName().isEmpty();
  // This tests isNull, not isEmpty, so any password QUrl reports counts, even an empty one.
  out.has_password = !url.password().isNull();
  bool web = out.scheme == "https" || out.scheme == "http";
  if (web && out.host.empty()) return std::nullopt;
  if (web) {
    // The parser has decoded percent-encoded unreserved characters ("%2e" is ".") already.
    out.path = remove_dot_segments(url.path(QUrl::FullyEncoded).toStdString());
    // Writing the resolved path back makes text, serialised below, carry the canonical path. A
    // path QUrl then rejects fails the whole parse.
    url.setPath(QString::fromStdString(out.path), QUrl::TolerantMode);
    if (!url.isValid()) return std::nullopt;
  } else {
    out.path = url.path(QUrl::FullyEncoded).toStdString();
  }
  out.policy_path = web ? policy_path_of(out.path) : out.path;
  out.text = url.toString(QUrl::FullyEncoded).toStdString();
  return out;
}

bool is_trusted_origin(const WebUrl& url, const SiteSettings& site) {
  // Every part must match. An explicit ":443" passes; any other port or any user information
  // fails.
  return url.scheme == "https" && !url.host.empty() && url.host == site.service_host &&
         (url.port == -1 || url.port == 443) && !url.has_user && !url.has_password;
}

bool is_trusted_origin(std::string_view url, const SiteSettings& site) {
  auto parsed = parse_web_url(url);
  return parsed && is_trusted_origin(*parsed, site);
}

Result<WebUrl> check_web_url(std::string_view text, const SiteSettings& site) {
  const Error invalid(sentences::kAddressInvalid);
  // The length and control-character tests (including C1 characters in UTF-8) run on the raw text,
  // before tolerant parsing could change it.
  if (text.size() > 4096 || has_forbidden_character(text)) return invalid;
  auto url = parse_web_url(text);
  if (!url) return invalid;
  if (!is_trusted_origin(*url, site)) return Error(sentences::kOnlyKiluPages);
  // Unlike decide_main_navigation, this does not block "/documentos/", so those pages can reach
  // the browser.
  if (url->policy_path.starts_with("/api/") || url->policy_path.starts_with("/admin")) {
    return Error(sentences::kPageNotOpenable);
  }
  return *url;
}

Status open_in_browser(const WebUrl& url, BrowserLauncher& browser) {
  if (!browser.open(url.text)) return Error(sentences::kBrowserNotOpened);
  return ok_status();
}

NavigationDecision decide_main_navigation(std::string_view url, const SiteSettings& site) {
  if (url == site.offline_page) return NavigationDecision::stay;
  auto parsed = parse_web_url(url);
  if (!parsed || !is_trusted_origin(*parsed, site)) return NavigationDecision::refuse;
  std::string trimmed = without_trailing_slashes(parsed->policy_path);
  for (std::string_view path : kBrowserPaths) {
    if (trimmed == path) return NavigationDecision::hand_off;
  }
  for (std::string_view prefix : kBrowserPrefixes) {
    if (parsed->policy_path.starts_with(prefix)) return NavigationDecision::hand_off;
  }
  return NavigationDecision::stay;
}

bool allow_main_navigation(std::string_view url, const SiteSettings& site, BrowserLauncher& browser) {
  // Both hand_off and refuse reach check_web_url. Untrusted addresses fail its origin test, and
  // "/api/" or "/admin" hand-offs fail its path test. Only the other browser paths are opened, and
  // a launcher failure is ignored.
  if (decide_main_navigation(url, site) == NavigationDecision::stay) return true;
  // Refused: the hand-off's own check decides whether the browser gets it.
  if (auto checked = check_web_url(url, site)) (void)open_in_browser(*checked, browser);
  return false;
}

void redirect_main_new_window(std::string_view url, const SiteSettings& site, BrowserLauncher& browser) {
  if (auto checked = check_web_url(url, site)) (void)open_in_browser(*checked, browser);
}

bool should_show_offline_page(bool failed, bool cancelled, std::string_view current_url,
                              const SiteSettings& site) {
  return failed && !cancelled && current_url != site.offline_page;
}

}  // namespace kilu::desktop
