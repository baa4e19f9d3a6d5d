/*
 * Decides what the local asset origin sends back: an asset's bytes with a content type chosen by
 * the key's extension, or the "/index.html" fallback. HTML replies get the content security policy
 * spliced in as a meta element, placed by a case-insensitive tag search over a lower-cased copy of
 * the page. A separate check tells whether a request on the local scheme belongs to a top-level
 * document on another origin.
 */
#include "shell/local_pages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kilu::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/c" has no extension, while "/x.PNG"
  // gives "PNG".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

// The offset just past the '>' of the first start tag `name` (followed by white space, '/' or
// '>'), or npos. `lowered` is the page in lower case.
std::size_t end_of_start_tag(const std::string& lowered, std::string_view name) {
  std::string open = "<" + std::string(name);
  // A match such as "<header" is skipped because the next character must end the name, and the
  // search resumes one past it.
  for (std::size_t at = lowered.find(open); at != std::string::npos; at = lowered.find(open, at + 1)) {
    std::size_t next = at + open.size();
    if (next >= lowered.size()) return std::string::npos;
    char c = lowered[next];
    if (c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c))) {
      std::size_t close = lowered.find('>', next);
      return close == std::string::npos ? std::string::npos : close + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  }};
  // Lower-cased, so "LOGO.PNG" maps to image/png; a key without an extension gives empty text and
  // falls through to octet-stream.
  std::string ext = lower(extension(key));
  for (const auto& [name, type] : kTypes) {
    if (ext == name) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_html_key(std::string_view key) {
  return content_type_for(key) == "text/html";
}

std::string escape_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string with_policy_meta(std::string_view html, std::string_view policy) {
  std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(policy) + "\">";
  // std::tolower works byte by byte and keeps the length, so offsets found in the lowered copy
  // also index the original text.
  std::string lowered = lower(html);
  std::size_t at = end_of_start_tag(lowered, "head");
  if (at == std::string::npos) at = end_of_start_tag(lowered, "html");
  if (at == std::string::npos) at = end_of_start_tag(lowered, "!doctype");
  if (at == std::string::npos) at = 0;
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, at));
  out.append(meta);
  out.append(html.substr(at));
  return out;
}

std::optional<LocalReply> local_reply(std::string_view path, const AssetLookup& asset,
                                      std::string_view policy) {
  std::string key(path);
  std::optional<std::string> bytes;
  // An empty path or "/" skips the lookup and goes straight to the fallback page.
  if (asset && !key.empty() && key != "/") bytes = asset(key);
  if (!bytes) {
    key = "/index.html";
    if (asset) bytes = asset(key);
  }
  if (!bytes) return std::nullopt;
  LocalReply reply;
  // The type comes from the key actually served, so "/app/route" with no asset is answered from
  // "/index.html" as text/html and carries the policy.
  reply.content_type = content_type_for(key);
  reply.body = is_html_key(key) ? with_policy_meta(*bytes, policy) : std::move(*bytes);
  // Only text types and JSON get the charset suffix; images, fonts and wasm keep the bare type.
  if (reply.content_type.starts_with("text/") || reply.content_type == "application/json") {
    reply.content_type += ";charset=utf-8";
  }
  return reply;
}

bool is_foreign_local_frame(std::string_view local_scheme, std::string_view local_origin,
                            std::string_view request_url, std::string_view first_party_url) {
  auto scheme_of = [](std::string_view url) { return lower(url.substr(0, url.find(':'))); };
  // A request of another scheme, or a URL with no colon at all, is never reported.
  if (request_url.find(':') == std::string_view::npos || scheme_of(request_url) != lower(local_scheme)) {
    return false;
  }
  // The first party's origin is its text up to the path, query or fragment after "scheme://host".
  std::string first = lower(first_party_url);
  std::size_t authority = first.find("://");
  std::size_t end =
      authority == std::string::npos ? std::string::npos : first.find_first_of("/?#", authority + 3);
  std::string origin = first.substr(0, end);
  return origin != lower(local_origin);
}

}  // namespace kilu::shell
