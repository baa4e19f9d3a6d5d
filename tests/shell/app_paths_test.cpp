/*
 * Table-driven check of local_data_dir. XDG_DATA_HOME counts only when it is absolute and
 * non-empty, otherwise HOME/.local/share is used. It fails with "unknown path" when HOME is
 * relative or missing, or when the identifier is empty, "..", or contains a slash.
 */
#include "shell/app_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace kilu::shell {
namespace {

// The map is copied into the lambda, so the lookup outlives the argument; a name absent from the
// map reads as unset.
EnvironmentLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppPaths, LocalDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* identifier;
    // Expected full path; the last three cases fail on the identifier alone even with a valid
    // HOME.
    const char* expected;  // nullptr: "unknown path"
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "app.kilu.vazaz", "/x/data/app.kilu.vazaz"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}},
       "app.kilu.vazaz",
       "/home/u/.local/share/app.kilu.vazaz"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "app.kilu.vazaz", "/home/u/.local/share/app.kilu.vazaz"},
      {{{"HOME", "relative"}}, "app.kilu.vazaz", nullptr},
      {{}, "app.kilu.vazaz", nullptr},
      {{{"HOME", "/home/u"}}, "..", nullptr},
      {{{"HOME", "/home/u"}}, "a/b", nullptr},
      {{{"HOME", "/home/u"}}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    auto dir = local_data_dir(c.identifier, env_of(c.env));
    if (c.expected == nullptr) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.message(), "unknown path");
    } else {
      ASSERT_TRUE(dir.ok()) << dir.message();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

}  // namespace
}  // namespace kilu::shell
