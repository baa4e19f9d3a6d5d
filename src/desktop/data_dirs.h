// Where the program keeps its files. The application-local data folder is the shell's (XDG base
// directories: $XDG_DATA_HOME when absolute, else $HOME/.local/share, joined with the application
// identifier), and its path error passes through unchanged. The webview's data lie in its "WebView" folder;
// the program's own data folder moves under $WEBVIEW2_USER_DATA_FOLDER/KiluNative when that variable holds an
// absolute path.
//
// The functions are computed on every call from an environment lookup, so any thread may call them
// and tests pass their own environment. None of them creates anything.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_paths.h"

namespace kilu::desktop {

using EnvLookup = shell::EnvironmentLookup;

// The process environment.
EnvLookup process_environment();

Result<std::filesystem::path> app_local_data_dir(const EnvLookup& env);
Result<std::filesystem::path> webview_data_dir(const EnvLookup& env);
Result<std::filesystem::path> native_data_dir(const EnvLookup& env);

// The same over the process environment.
Result<std::filesystem::path> webview_data_dir();
Result<std::filesystem::path> native_data_dir();

}  // namespace kilu::desktop
