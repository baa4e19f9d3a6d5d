/*
 * Checks the desktop configuration: the content security policy string, the permission manifest
 * with one allow and one deny entry per command, the grants that the capabilities resolve to, and
 * the built-in asset table with its script hashes.
 */
#include "desktop/config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/assets.h"

namespace kilu::desktop {
namespace {

TEST(ConfigTest, PolicyHasItsEightDirectivesWithTheServiceOriginInConnectSrc) {
  const std::string expected =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src ipc: http://ipc.localhost " +
      std::string(kServiceOrigin) + "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  // The comparison is an exact string, so the order of directives and sources matters.
  EXPECT_EQ(content_security_policy(), expected);
}

TEST(ConfigTest, ManifestHasAnAllowAndADenyPermissionPerCommand) {
  const auto manifest = permission_manifest();
  // 46 is one allow and one deny entry for each of the 23 commands counted in the grants test
  // below.
  ASSERT_EQ(manifest.size(), 46u);
  for (const auto& permission : manifest) {
    ASSERT_EQ(permission.allow.size() + permission.deny.size(), 1u) << permission.identifier;
    const bool allow = !permission.allow.empty();
    std::string command = allow ? permission.allow[0] : permission.deny[0];
    std::string expected = (allow ? "allow-" : "deny-") + command;
    // The identifier comes from the command, e.g. desktop_media_close_peer gives
    // deny-desktop-media-close-peer.
    std::replace(expected.begin(), expected.end(), '_', '-');
    EXPECT_EQ(permission.identifier, expected);
  }
  auto media = std::find_if(manifest.begin(), manifest.end(), [](const Permission& p) {
    return p.identifier == "deny-desktop-media-close-peer";
  });
  ASSERT_NE(media, manifest.end());
  EXPECT_EQ(media->deny, std::vector<std::string>{"desktop_media_close_peer"});
}

TEST(ConfigTest, GrantsResolveToTwoPerMainCommandAndOnePerPickerCommand) {
  auto config = assemble_app_config();
  ASSERT_TRUE(config.ok()) << config.message();
  const auto& grants = config->grants;
  EXPECT_TRUE(grants.denied.empty());
  // The total of 40 is 17 main-window commands with a local and a remote grant each (34), plus 6
  // picker commands with one local grant each.
  ASSERT_EQ(grants.allowed.size(), 23u);
  std::size_t total = 0;
  for (const auto& [command, list] : grants.allowed) total += list.size();
  EXPECT_EQ(total, 40u);

  const auto& state = grants.allowed.at("desktop_state");
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0].context, GrantContext::local);
  EXPECT_EQ(state[1].context, GrantContext::remote);
  // The remote grant matches any path under kServiceOrigin.
  EXPECT_EQ(state[1].url_pattern, std::string(kServiceOrigin) + "/*");
  for (const auto& grant : state) {
    EXPECT_EQ(grant.window, "main");
    EXPECT_EQ(grant.webview, "main");
  }
  const auto& sources = grants.allowed.at("desktop_media_sources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].context, GrantContext::local);
  EXPECT_EQ(sources[0].window, "capture");
  EXPECT_EQ(sources[0].webview, "capture");
}

TEST(ConfigTest, ResolutionRefusesAnUnknownPermissionAndHonoursADeny) {
  auto manifest = permission_manifest();
  auto caps = capabilities();
  // A permission identifier that is not in the manifest makes the whole resolution fail.
  caps[0].permissions.push_back("allow-plugin-event-listen");
  EXPECT_FALSE(resolve_grants(manifest, caps).ok());

  caps = capabilities();
  // A deny takes its command out of allowed and records it in denied, while the other commands
  // keep their grants.
  caps[0].permissions.push_back("deny-desktop-state");
  auto resolved = resolve_grants(manifest, caps);
  ASSERT_TRUE(resolved.ok());
  EXPECT_FALSE(resolved->allowed.contains("desktop_state"));
  EXPECT_TRUE(resolved->denied.contains("desktop_state"));
  EXPECT_TRUE(resolved->allowed.contains("desktop_window"));
}

// The program's own bundle: whatever pages exist today must come back whole, and the hashes must
// cover exactly the script assets present.
TEST(ConfigTest, BuiltInAssetTableDecompressesEveryEntry) {
  std::size_t scripts = 0;
  // Every key must decompress. The five script keys are counted, and the hash list must have
  // exactly that many entries.
  for (auto key : asset_keys()) {
    EXPECT_TRUE(asset(key).has_value()) << key;
    if (key == "/capture.js" || key == "/overlay.js" || key == "/desktop.js" || key == "/media.js" ||
        key == "/offline.js") {
      ++scripts;
    }
  }
  EXPECT_EQ(script_hashes().size(), scripts);
  EXPECT_FALSE(asset("/missing.html").has_value());
}

}  // namespace
}  // namespace kilu::desktop
