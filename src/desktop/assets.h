// The local pages, scripts and style sheets that the local asset origin serves, packed into the
// program at build time from ui-bundle/.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilu::desktop {

// The served bytes of an asset ("/offline.html"), or none for an unknown key.
std::optional<std::string> asset(std::string_view key);

// Every key of the table.
std::vector<std::string_view> asset_keys();

// The hash sources of the script assets, "'sha256-<base64>'", in ascending order.
std::vector<std::string_view> script_hashes();

// The content security policy of a served local HTML page: the built-in policy with the script
// hashes added to its script-src.
std::string local_page_csp();

}  // namespace kilu::desktop
