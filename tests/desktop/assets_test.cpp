// The asset table built from tests/desktop/fixtures/ui-bundle.
#include <gtest/gtest.h>

#include <algorithm>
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
  const fs::path file = fs::path(KILU_FIXTURE_DIR) / fs::path(key.substr(1));
  auto read = read_file_limited(file, 1 << 20);
  EXPECT_TRUE(read.ok()) << file;
  return read.bytes.value_or("");
}

std::string hash_source(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

TEST(AssetTableTest, ServesTheBundledFilesByteForByteAndSkipsOthers) {
  auto keys = asset_keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string_view>{"/assets/overlay-icons-license.txt", "/desktop.css", "/desktop.js",
                                           "/offline.html", "/offline.js", "/overlay.js"}));
  for (auto key : keys) EXPECT_EQ(asset(key), fixture(key)) << key;
  for (const char* missing : {"/notes.txt", "/capture.html", "/", "offline.html", "/offline.html/"}) {
    EXPECT_FALSE(asset(missing).has_value()) << missing;
  }
}

TEST(AssetTableTest, ScriptHashesCoverThePresentScriptsInTextOrder) {
  std::vector<std::string> expected = {hash_source(fixture("/offline.js")),
                                       hash_source(fixture("/desktop.js")),
                                       hash_source(fixture("/overlay.js"))};
  std::sort(expected.begin(), expected.end());
  const auto hashes = script_hashes();
  ASSERT_EQ(hashes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(hashes[i], expected[i]);

  const std::string policy = local_page_csp();
  const std::string script_src = "; script-src 'self' " + expected[0] + " " + expected[1] + " " +
                                 expected[2] + "; style-src 'self' 'unsafe-inline'; ";
  EXPECT_NE(policy.find(script_src), std::string::npos) << policy;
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
  overlay.pop_back();
  const std::string expected =
      format_page_script(kServiceOrigin, kOfflinePageUrl, kVersion, fixture("/desktop.css"),
                         fixture("/desktop.js"), "", overlay);
  EXPECT_EQ(script, expected);
  EXPECT_TRUE(script.ends_with(";(()=>{\"use strict\";window.b=2;})();\n})()")) << script;
}

}  // namespace
}  // namespace kilu::desktop
