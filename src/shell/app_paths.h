// The shell's path service: the user's local application-data folder of this application.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilu::shell {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvironmentLookup environment_lookup();

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share (HOME absolute), joined with the
// identifier. Fails with "unknown path" when neither gives a folder or the identifier is empty or
// not a single plain folder name.
Result<std::filesystem::path> local_data_dir(std::string_view identifier, const EnvironmentLookup& env);

}  // namespace kilu::shell
