/*
 * Builds the main window's injected script as a single immediately invoked function. The function
 * returns at once unless it runs in the top frame, either on the service origin or at the exact
 * offline address. It then declares version and style-sheet constants and runs the three bridges
 * in order.
 */
#include "desktop/page_script.h"

#include "base/json.h"
#include "desktop/assets.h"
#include "desktop/config.h"

namespace kilu::desktop {

std::string format_page_script(std::string_view origin, std::string_view offline_url,
                               std::string_view version, std::string_view css,
                               std::string_view desktop_bridge, std::string_view media_bridge,
                               std::string_view overlay_bridge) {
  std::string script;
  script.reserve(css.size() + desktop_bridge.size() + media_bridge.size() + overlay_bridge.size() + 512);
  script += "(()=>{if(window!==window.top||!(location.origin===";
  // Values pass through json_string_literal, so quotes or line breaks in them cannot end the
  // literal. The bridges are pasted raw, each followed by ";".
  script += json_string_literal(origin);
  script += "||location.href===";
  script += json_string_literal(offline_url);
  script += "))return;const KILU_DESKTOP_VERSION=";
  script += json_string_literal(version);
  script += ";const KILU_DESKTOP_CSS=";
  script += json_string_literal(css);
  script += ";";
  script += desktop_bridge;
  script += ";";
  script += media_bridge;
  script += ";";
  script += overlay_bridge;
  script += "})()";
  return script;
}

std::string build_page_script() {
  std::string overlay = asset("/overlay.js").value_or("");
  // Only one final line feed is removed, and only from the overlay bridge.
  if (!overlay.empty() && overlay.back() == '\n') overlay.pop_back();
  return format_page_script(kServiceOrigin, kOfflinePageUrl, kVersion, asset("/desktop.css").value_or(""),
                            asset("/desktop.js").value_or(""), asset("/media.js").value_or(""), overlay);
}

}  // namespace kilu::desktop
