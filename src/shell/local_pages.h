// What the local asset origin serves: the content type of an asset key and the HTML pages with
// their content security policy as a meta element (the engine cannot set response headers on a
// custom scheme).
#pragma once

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

// Text made safe inside a double-quoted HTML attribute.
std::string escape_attribute(std::string_view text);

}  // namespace kilu::shell
