/*
 * Checks that the application-local, webview and program data folders are worked out from an
 * injected environment lookup rather than from the process environment. Each table row gives a set
 * of variables, the expected local folder and the expected program folder. The webview folder is
 * always expected to be the local folder plus "WebView", and to fail whenever the local folder
 * fails. The program folder can succeed on its own when the webview variable is absolute.
 */
#include "desktop/data_dirs.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/config.h"

namespace kilu::desktop {
namespace {

namespace fs = std::filesystem;

// The shell's path error, passed on unchanged.
const std::string kPathError = "unknown path";

// Builds an EnvLookup over a fixed map. The map is moved into the lambda, so the lookup stays
// valid after the caller's map is gone. A name that is not in the map gives nullopt, which lets
// the table tell an unset variable from one set to "".
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(DataDirsTest, FoldersFollowTheEnvironment) {
  const std::string id(kAppIdentifier);
  struct Case {
    std::map<std::string, std::string> env;
    std::string local;   // application-local folder, "" for the path error
    std::string native;  // the program's own data folder
  };
  // A relative or empty XDG_DATA_HOME falls back to HOME/.local/share, and so does a relative or
  // empty webview variable for the program folder. A relative HOME counts as no home at all.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/ana"}}, "/home/ana/.local/share/" + id, "/home/ana/.local/share/" + id},
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/data"}}, "/data/" + id, "/data/" + id},
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "rel/data"}},
       "/home/ana/.local/share/" + id,
       "/home/ana/.local/share/" + id},
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", ""}},
       "/home/ana/.local/share/" + id,
       "/home/ana/.local/share/" + id},
      {{{"HOME", "/home/ana"}, {"WEBVIEW2_USER_DATA_FOLDER", "/wv"}},
       "/home/ana/.local/share/" + id,
       "/wv/KiluNative"},
      {{{"HOME", "/home/ana"}, {"WEBVIEW2_USER_DATA_FOLDER", "wv"}},
       "/home/ana/.local/share/" + id,
       "/home/ana/.local/share/" + id},
      {{{"HOME", "/home/ana"}, {"WEBVIEW2_USER_DATA_FOLDER", ""}},
       "/home/ana/.local/share/" + id,
       "/home/ana/.local/share/" + id},
      {{{"XDG_DATA_HOME", "/data"}, {"WEBVIEW2_USER_DATA_FOLDER", "/wv/"}}, "/data/" + id, "/wv/KiluNative"},
      // Without a usable home the program's own folder can still come from the webview variable.
      {{{"HOME", "relative"}, {"WEBVIEW2_USER_DATA_FOLDER", "/wv"}}, "", "/wv/KiluNative"},
      {{}, "", ""},
      {{{"HOME", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    const std::string what = ::testing::PrintToString(c.env);
    auto local = app_local_data_dir(env);
    auto webview = webview_data_dir(env);
    auto native = native_data_dir(env);
    // An empty expected local folder means both the local and the webview lookups must fail with
    // the shell's own message.
    if (c.local.empty()) {
      ASSERT_FALSE(local.ok()) << what;
      EXPECT_EQ(local.message(), kPathError);
      ASSERT_FALSE(webview.ok()) << what;
      EXPECT_EQ(webview.message(), kPathError);
    } else {
      ASSERT_TRUE(local.ok()) << what;
      EXPECT_EQ(*local, fs::path(c.local)) << what;
      ASSERT_TRUE(webview.ok()) << what;
      EXPECT_EQ(*webview, fs::path(c.local) / "WebView") << what;
    }
    if (c.native.empty()) {
      ASSERT_FALSE(native.ok()) << what;
      EXPECT_EQ(native.message(), kPathError);
    } else {
      ASSERT_TRUE(native.ok()) << what;
      // The result is normalised before comparing, so the separator that the trailing slash in
      // "/wv/" may leave is not compared literally.
      EXPECT_EQ(native->lexically_normal(), fs::path(c.native)) << what;
    }
  }
}

}  // namespace
}  // namespace kilu::desktop
