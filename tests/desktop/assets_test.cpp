// The asset table built from tests/desktop/fixtures/ui-bundle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "desktop/assets.h"
#include "desktop/config.h"
#include "desktop/page_script.h"

namespace kilu::desktop {
namespace {

namespace fs = std::filesystem;

std::string fixture(std::string_view key) {
  // Drops the key's leading slash: "/desktop.js" maps to KILU_FIXTURE_DIR/desktop.js. At most 1
  // MiB is read.
  const fs::path file = fs::path(KILU_FIXTURE_DIR) / fs::path(key.substr(1));
  auto read = read_file_limited(file, 1 << 20);
  EXPECT_TRUE(read.ok()) << file;
  // A failed read is recorded as a test failure and yields an empty string.
  return read.bytes.value_or("");
}

// What the table serves for a fixture file: the desktop bridge carries the build's service origin in
// place of its placeholder literal.
std::string served(std::string_view key) {
  std::string bytes = fixture(key);
  if (key != "/desktop.js") return bytes;
  // The token includes its double quotes, so a single-quoted placeholder is not matched; only the
  // first occurrence is replaced.
  const std::string token = "\"__KILU_SERVICE_ORIGIN__\"";
  const auto at = bytes.find(token);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes.replace(at, token.size(), "\"" + std::string(kServiceOrigin) + "\"");
  return bytes;
}

std::string hash_source(std::string_view bytes) {
  const auto digest = sha256(bytes);
  // The CSP hash-source form: a single-quoted 'sha256-' followed by the base64 of the digest.
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

TEST(AssetTableTest, ServesTheBundledFilesByteForByteAndSkipsOthers) {
  auto keys = asset_keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string_view>{"/assets/overlay-icons-license.txt", "/desktop.css", "/desktop.js",
                                           "/offline.html", "/offline.js", "/overlay.js"}));
  for (auto key : keys) EXPECT_EQ(asset(key), served(key)) << key;
  EXPECT_EQ(asset("/desktop.js"),
            "(()=>{\"use strict\";window.a=\"" + std::string(kServiceOrigin) + "\";})();\n");
  // Lookup is by exact key: a relative name, a trailing slash or the bare root all miss.
  for (const char* missing : {"/notes.txt", "/capture.html", "/", "offline.html", "/offline.html/"}) {
    EXPECT_FALSE(asset(missing).has_value()) << missing;
  }
}

TEST(AssetTableTest, ScriptHashesCoverThePresentScriptsInTextOrder) {
  std::vector<std::string> expected = {hash_source(fixture("/offline.js")),
                                       hash_source(served("/desktop.js")),
                                       hash_source(fixture("/overlay.js"))};
  // Sorted because the comparison below is element by element, so script_hashes must come back in
  // this sorted order.
  std::sort(expected.begin(), expected.end());
  const auto hashes = script_hashes();
  ASSERT_EQ(hashes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(hashes[i], expected[i]);

  const std::string policy = local_page_csp();
  const std::string script_src = "; script-src 'self' " + expected[0] + " " + expected[1] + " " +
                                 expected[2] + "; style-src 'self' 'unsafe-inline'; ";
  EXPECT_NE(policy.find(script_src), std::string::npos) << policy;
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(policy.rfind("default-src 'self'; script-src 'self' 'sha256-", 0), 0u);
  EXPECT_TRUE(policy.ends_with("; frame-ancestors 'none'"));
}

TEST(PageScriptTest, FormatsTheFrameWithJsonStringValues) {
  EXPECT_EQ(
      format_page_script("https://a.b", "kilu://localhost/offline.html", "1.2.3", "x\"y\\z\n\t\x01é</script>",
                         "D;\n", "M;\n", "O;\n"),
      "(()=>{if(window!==window.top||!(location.origin===\"https://a.b\"||location.href===\"kilu://localhost/"
      "offline.html\"))return;const KILU_DESKTOP_VERSION=\"1.2.3\";const KILU_DESKTOP_CSS="
      "\"x\\\"y\\\\z\\n\\t\\u0001é</script>\";D;\n;M;\n;O;\n})()");
}

TEST(PageScriptTest, BuildsFromTheBundleWithTheOverlayBridgeLosingOneLineFeed) {
  const std::string script = build_page_script();
  std::string overlay = fixture("/overlay.js");
  // Removes the overlay's final line feed, matching what build_page_script embeds; the empty
  // string fills the middle slot.
  overlay.pop_back();
  const std::string expected = format_page_script(
      kServiceOrigin, kOfflinePageUrl, kVersion, fixture("/desktop.css"), served("/desktop.js"), "", overlay);
  EXPECT_EQ(script, expected);
  EXPECT_TRUE(script.ends_with(";(()=>{\"use strict\";window.b=2;})();\n})()")) << script;
}

// The bundler refuses a desktop bridge whose origin placeholder is missing or repeated, so no build
// ships the placeholder instead of the origin.
TEST(AssetBundlerTest, NeedsTheOriginPlaceholderExactlyOnce) {
  // The pid in the name keeps concurrent runs out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("kilu-bundler-test-" + std::to_string(::getpid()));
  struct Case {
    std::string bridge;
    bool builds;
  };
  // Only one double-quoted placeholder builds; an absent, single-quoted or repeated placeholder
  // must fail.
  const std::vector<Case> cases = {
      {"const o = \"__KILU_SERVICE_ORIGIN__\";\n", true},
      {"const o = location.origin;\n", false},
      {"const o = '__KILU_SERVICE_ORIGIN__';\n", false},
      {"const a = \"__KILU_SERVICE_ORIGIN__\", b = \"__KILU_SERVICE_ORIGIN__\";\n", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so an out.cpp left by an earlier case cannot pass a failing one.
    fs::remove_all(dir);
    ASSERT_TRUE(create_private_dirs(dir / "bundle").ok());
    ASSERT_TRUE(write_file_atomic(dir / "bundle" / "desktop.js", c.bridge, 0644).ok());
    // Paths are single-quoted for the shell, and the bundler's error output is discarded.
    const std::string command = std::string("'") + KILU_ASSET_BUNDLER + "' '" + (dir / "bundle").string() +
                                "' '" + (dir / "out.cpp").string() + "' https://a.b 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()) == 0, c.builds) << c.bridge;
    EXPECT_EQ(fs::exists(dir / "out.cpp"), c.builds) << c.bridge;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kilu::desktop
