/*
 * Builds the program's compiled-in configuration: the content security policy, two command lists,
 * a permission manifest derived from them, two capabilities, and the grants resolved from both.
 * assemble_app_config runs these steps in order: first the manifest and the capabilities, then
 * resolve_grants over the pair. app_config keeps the result in a function-local static on first
 * use. Capabilities name permissions only by their "allow-" identifiers, so those names must match
 * the manifest's for resolution to succeed.
 */
#include "desktop/config.h"
#include "desktop/sentences.h"

#include <algorithm>

namespace kilu::desktop {
namespace {

// Only underscores change: "desktop_media_pick" becomes "desktop-media-pick".
std::string permission_suffix(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Produces only the allow- names; no capability here refers to a deny- permission.
std::vector<std::string> allow_permissions(const std::vector<std::string_view>& commands) {
  std::vector<std::string> names;
  for (auto command : commands) names.push_back("allow-" + permission_suffix(command));
  return names;
}

}  // namespace

std::string content_security_policy() {
  std::string policy;
  policy += "default-src 'self'; ";
  policy += "script-src 'self'; ";
  policy += "style-src 'self' 'unsafe-inline'; ";
  policy += "img-src 'self' data:; ";
  // connect-src lists the ipc: scheme, the http IPC endpoint and the service origin, separated by
  // single spaces.
  policy += "connect-src ipc: ";
  policy += kIpcHttpEndpoint;
  policy += ' ';
  policy += kServiceOrigin;
  policy += "; ";
  policy += "object-src 'none'; ";
  policy += "base-uri 'none'; ";
  // The last directive has no trailing "; ", so the string ends without a separator.
  policy += "frame-ancestors 'none'";
  return policy;
}

const std::vector<std::string_view>& main_window_commands() {
  // Built once on first call; the returned reference stays valid for the rest of the run.
  static const std::vector<std::string_view> commands = {
      "desktop_hardware",         "desktop_material",
      "desktop_media_answer",     "desktop_media_candidate",
      "desktop_media_close_peer", "desktop_media_pick",
      "desktop_media_quality",    "desktop_media_stats",
      "desktop_media_stop",       "desktop_media_visibility",
      "desktop_open_web",         "desktop_overlay",
      "desktop_overlay_frame",    "desktop_state",
      "desktop_update_check",     "desktop_update_install",
      "desktop_window",
  };
  return commands;
}

const std::vector<std::string_view>& picker_commands() {
  static const std::vector<std::string_view> commands = {
      "desktop_media_audio_apps", "desktop_media_audio_exclude", "desktop_media_picker_window",
      "desktop_media_select",     "desktop_media_sources",       "desktop_media_thumbnail",
  };
  return commands;
}

std::vector<Permission> permission_manifest() {
  // Copies the 17 main commands and appends the 6 picker ones. Sorting the 23 orders the manifest
  // by command name, whichever list a command came from.
  std::vector<std::string_view> all = main_window_commands();
  all.insert(all.end(), picker_commands().begin(), picker_commands().end());
  std::sort(all.begin(), all.end());
  std::vector<Permission> manifest;
  for (auto command : all) {
    const std::string suffix = permission_suffix(command);
    // Two permissions per command, 46 in all. For example, "desktop_state" gives
    // {"allow-desktop-state", allow {"desktop_state"}} and {"deny-desktop-state", deny
    // {"desktop_state"}}.
    manifest.push_back({"allow-" + suffix, {std::string(command)}, {}});
    manifest.push_back({"deny-" + suffix, {}, {std::string(command)}});
  }
  return manifest;
}

std::vector<Capability> capabilities() {
  std::string service_pattern(kServiceOrigin);
  service_pattern += "/*";
  return {
      Capability{"kilu-main",
                 {std::string(kMainWindowLabel)},
                 {std::string(kMainWindowLabel)},
                 true,
                 {service_pattern},
                 allow_permissions(main_window_commands())},
      Capability{"kilu-capture",
                 {std::string(kCaptureWindowLabel)},
                 {std::string(kCaptureWindowLabel)},
                 true,
                 {},
                 allow_permissions(picker_commands())},
  };
}

// Looks up each named permission with a linear search. The first unknown name returns an error
// that names the capability and the permission, and the partial result is dropped. For kilu-main
// (one window, one webview, local plus one pattern), each allowed command gets 2 grants: one
// local, one remote. kilu-capture has no patterns, so each of its commands gets 1 local grant.
Result<ResolvedGrants> resolve_grants(const std::vector<Permission>& manifest,
                                      const std::vector<Capability>& capabilities) {
  ResolvedGrants resolved;
  for (const auto& capability : capabilities) {
    for (const auto& name : capability.permissions) {
      auto permission = std::find_if(manifest.begin(), manifest.end(),
                                     [&](const Permission& p) { return p.identifier == name; });
      if (permission == manifest.end()) {
        return error_with_detail(sentences::kPermissionsInvalid,
                                 sentences::unknown_permission(capability.identifier, name));
      }
      for (const auto& command : permission->deny) resolved.denied.insert(command);
      for (const auto& command : permission->allow) {
        // operator[] creates the command's entry even when the capability has no windows or
        // webviews, leaving it with an empty grant list.
        auto& grants = resolved.allowed[command];
        for (const auto& window : capability.windows) {
          for (const auto& webview : capability.webviews) {
            if (capability.local) grants.push_back({window, webview, GrantContext::local, {}});
            for (const auto& url : capability.remote_urls) {
              grants.push_back({window, webview, GrantContext::remote, url});
            }
          }
        }
      }
    }
  }
  // Denials are applied after every capability has been processed, so a deny removes a command's
  // grants whichever capability granted them and in whatever order.
  for (const auto& command : resolved.denied) resolved.allowed.erase(command);
  return resolved;
}

Result<AppConfig> assemble_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kAppIdentifier;
  config.content_security_policy = content_security_policy();
  config.permissions = permission_manifest();
  config.capabilities = capabilities();
  auto grants = resolve_grants(config.permissions, config.capabilities);
  // A resolution error is returned unchanged, and no configuration is produced.
  if (!grants) return grants.error();
  config.grants = std::move(grants).value();
  return config;
}

const AppConfig& app_config() {
  // The built-in data always resolves (the tests hold it to that); should it ever not, the
  // configuration keeps no grant, so every command is refused rather than allowed.
  static const AppConfig config = [] {
    // A function-local static is initialised only once, even when several threads call app_config
    // for the first time together.
    auto assembled = assemble_app_config();
    return assembled ? std::move(assembled).value() : AppConfig{};
  }();
  return config;
}

}  // namespace kilu::desktop
