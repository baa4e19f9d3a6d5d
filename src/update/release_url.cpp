// URL parsing over libcurl's URL API.
#include "update/release_url.h"

#include <curl/curl.h>

#include <memory>

namespace kilu::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Frees the string curl returns on every exit from get_part, including the early return.
struct CurlString {
  char* text = nullptr;
  ~CurlString() { curl_free(text); }
};

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The part's text, or nullopt-like empty flag when the URL has none.
bool get_part(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  CurlString value;
  if (curl_url_get(url, part, &value.text, flags) != CURLUE_OK || value.text == nullptr) return false;
  out = value.text;
  return true;
}

}  // namespace

Result<ParsedUrl> parse_absolute_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Error("out of memory");
  const std::string owned(text);
  if (owned.size() != text.size()) return Error("embedded NUL");
  // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes it does not itself handle, so a non-https URL
  // still parses and is then refused by is_trusted_origin.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Error("not an absolute URL");
  ParsedUrl parsed;
  std::string port;
  if (!get_part(url.get(), CURLUPART_SCHEME, 0, parsed.scheme) ||
      !get_part(url.get(), CURLUPART_HOST, 0, parsed.host))
    return Error("not an absolute URL");
  parsed.scheme = lower_ascii(parsed.scheme);
  parsed.host = lower_ascii(parsed.host);
  if (get_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port)) parsed.port = std::stol(port);
  std::string ignored;
  // Only whether a user name or password is present is recorded; their text is dropped.
  parsed.has_user = get_part(url.get(), CURLUPART_USER, 0, ignored);
  parsed.has_password = get_part(url.get(), CURLUPART_PASSWORD, 0, ignored);
  get_part(url.get(), CURLUPART_PATH, 0, parsed.path);
  // An empty query or fragment ("?" or "#" alone) still counts as present.
  parsed.has_query = get_part(url.get(), CURLUPART_QUERY, 0, ignored) || owned.find('?') != std::string::npos;
  parsed.has_fragment =
      get_part(url.get(), CURLUPART_FRAGMENT, 0, ignored) || owned.find('#') != std::string::npos;
  return parsed;
}

bool is_trusted_origin(const ParsedUrl& url, std::string_view service_origin) {
  auto service = parse_absolute_url(service_origin);
  // The service origin is parsed again on each call and must itself be https with a host.
  if (!service || service->scheme != "https" || service->host.empty()) return false;
  return url.scheme == "https" && url.host == service->host && url.port == 443 && !url.has_user &&
         !url.has_password;
}

}  // namespace kilu::update
