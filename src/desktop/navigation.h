// The link policy of the main window: which addresses stay in it, which go to the user's default
// browser and which are refused, and the offline fall-back after a failed load. Decisions are
// taken on a canonical form of the address, so dot segments, percent-encoded dots or letters and
// backslashes cannot carry a refused path past the tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilu::desktop {

struct SiteSettings {
  std::string service_host;  // the service's web origin is https://service_host (port 443)
  std::string offline_page;  // kilu://localhost/offline.html
};

// The program's own settings (build settings and the local asset origin).
const SiteSettings& site_settings();

// An absolute address in canonical form: scheme and host in lower case, "\" read as "/" in web
// addresses, percent-encoded unreserved characters decoded, dot segments resolved, an empty web
// path written "/".
struct WebUrl {
  std::string text;  // the canonical serialisation
  std::string scheme;
  std::string host;
  int port = -1;  // -1 when none is written
  bool has_user = false;
  bool has_password = false;
  std::string path;
  // The path the policy tests: `path` with encoded "/" and "\" also read as separators.
  std::string policy_path;
};

std::optional<WebUrl> parse_web_url(std::string_view text);

bool is_trusted_origin(const WebUrl& url, const SiteSettings& site = site_settings());
bool is_trusted_origin(std::string_view url, const SiteSettings& site = site_settings());

// The address the page asks to open in the browser, checked: "Endereço inválido", "Abra apenas
// páginas do KILU Vazaz" or "Esta página não pode ser aberta pelo aplicativo".
Result<WebUrl> check_web_url(std::string_view text, const SiteSettings& site = site_settings());

// Hands an address to the user's default browser.
class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  virtual bool open(const std::string& url) = 0;
};

// "Não foi possível abrir o navegador." when the browser could not be started.
Status open_in_browser(const WebUrl& url, BrowserLauncher& browser);

enum class NavigationDecision { stay, hand_off, refuse };

// What happens to a top-frame navigation of the main window to `url` (the engine's text).
NavigationDecision decide_main_navigation(std::string_view url, const SiteSettings& site = site_settings());

// The navigation hook: true lets the navigation go on; a refused address is handed to the browser
// when the hand-off check accepts it.
bool allow_main_navigation(std::string_view url, const SiteSettings& site, BrowserLauncher& browser);

// The new-window hook: the browser gets the address when the hand-off check accepts it; the
// webview never opens a window of its own.
void redirect_main_new_window(std::string_view url, const SiteSettings& site, BrowserLauncher& browser);

// After a failed top-frame load: true when the window should be sent to the offline page (it is
// not showing it already). A cancelled load never leads there.
bool should_show_offline_page(bool failed, bool cancelled, std::string_view current_url,
                              const SiteSettings& site = site_settings());

}  // namespace kilu::desktop
