// The main window's page script: a frame that runs only in the top-level document of the service's
// pages and of the offline page, declares the version and the style sheet, and then runs the
// desktop, media and overlay bridges.
#pragma once

#include <string>
#include <string_view>

namespace kilu::desktop {

// The template with its four values (origin, offline page address, version, style sheet), each
// written as a JSON string literal, followed by the three bridges as they are.
std::string format_page_script(std::string_view origin, std::string_view offline_url,
                               std::string_view version, std::string_view css,
                               std::string_view desktop_bridge, std::string_view media_bridge,
                               std::string_view overlay_bridge);

// The script of this build: the service origin, the offline page, the version, and the style sheet
// and bridges of the asset table ("/overlay.js" without its trailing line feed). An asset the
// bundle does not hold yet counts as empty.
std::string build_page_script();

}  // namespace kilu::desktop
