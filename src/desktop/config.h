// The built-in configuration: the program's identity, the content security policy of the local
// pages, and the command permissions (manifest, capabilities and the grants resolved from them).
// Everything here is compiled in; nothing is read from disk.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "build_settings.h"

namespace kilu::desktop {

// Identity.
inline constexpr std::string_view kProductName = "KILU Vazaz";
inline constexpr std::string_view kVersion = build_settings::kVersion;
inline constexpr std::string_view kAppIdentifier = build_settings::kAppIdentifier;
inline constexpr std::string_view kDescription = "KILU Vazaz para Linux";
inline constexpr std::string_view kPackageName = "kilu-share-desktop";
inline constexpr std::string_view kFrontendDist = "../ui-bundle";
inline constexpr std::string_view kBundleIcon = "icons/icon.ico";

// The service's web origin (https, host, no port, no path) and its host.
inline constexpr std::string_view kServiceOrigin = build_settings::kServiceOrigin;
inline constexpr std::string_view kServiceHost = kServiceOrigin.substr(std::string_view("https://").size());

// The local asset origin that serves the program's own pages.
inline constexpr std::string_view kLocalScheme = "kilu";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "kilu://localhost";
inline constexpr std::string_view kOfflinePageUrl = "kilu://localhost/offline.html";
// The shell's IPC endpoint in its http form, allowed by the policy's connect-src.
inline constexpr std::string_view kIpcHttpEndpoint = "http://ipc.localhost";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kCaptureWindowLabel = "capture";

// The policy of the local pages, eight directives separated by "; ". The served HTML pages add
// the script hashes of the asset table to its script-src (see local_page_csp in assets.h).
std::string content_security_policy();

// The 17 commands of the main window and the 6 of the source picker, each list in ascending order.
const std::vector<std::string_view>& main_window_commands();
const std::vector<std::string_view>& picker_commands();

// A permission of the manifest: allow-<command> or deny-<command> with "_" written as "-".
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A capability grants its permissions to the windows and webviews it names, for local pages and
// for remote pages that match one of its URL patterns.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> permissions;
};

enum class GrantContext { local, remote };

struct Grant {
  std::string window;
  std::string webview;
  GrantContext context = GrantContext::local;
  std::string url_pattern;  // remote grants only
};

struct ResolvedGrants {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
};

std::vector<Permission> permission_manifest();
std::vector<Capability> capabilities();

// Resolves capabilities into per-command grants. A capability that names a permission missing from
// the manifest is an error. A denied command keeps no grant.
Result<ResolvedGrants> resolve_grants(const std::vector<Permission>& manifest,
                                      const std::vector<Capability>& capabilities);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::vector<Permission> permissions;
  std::vector<Capability> capabilities;
  ResolvedGrants grants;
};

Result<AppConfig> assemble_app_config();

// The configuration, assembled on first use and read-only afterwards.
const AppConfig& app_config();

}  // namespace kilu::desktop
