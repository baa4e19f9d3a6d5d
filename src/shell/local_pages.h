// What the local asset origin serves: the content type of an asset key and the HTML pages with
// their content security policy as a meta element (the engine cannot set response headers on a
// custom scheme).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kilu::shell {

// The content type for an asset key, by its extension; unknown ones are served as bytes.
std::string content_type_for(std::string_view key);
bool is_html_key(std::string_view key);

// The page with `<meta http-equiv="Content-Security-Policy" content="policy">` as the first
// element of its head, so the policy governs every script and style the page loads. Without a
// head element the meta goes right after the html start tag, else after the doctype, else first.
std::string with_policy_meta(std::string_view html, std::string_view policy);

// What the local asset origin answers for the path of a request: the asset of that key, or the
// placeholder page "/index.html" for the root and for every path that names no asset. HTML
// carries the policy. Nothing when not even the placeholder exists.
struct LocalReply {
  std::string content_type;  // with ";charset=utf-8" for text
  std::string body;
};
using AssetLookup = std::function<std::optional<std::string>(std::string_view key)>;
std::optional<LocalReply> local_reply(std::string_view path, const AssetLookup& asset,
                                      std::string_view policy);

// A frame (or embedded object) of the local scheme inside a page whose top-level document is not
// on the local origin `local_origin` ("kilu://localhost"): the local pages are never framed by
// anyone else.
bool is_foreign_local_frame(std::string_view local_scheme, std::string_view local_origin,
                            std::string_view request_url, std::string_view first_party_url);

// Text made safe inside a double-quoted HTML attribute.
std::string escape_attribute(std::string_view text);

}  // namespace kilu::shell
