/*
 * Computes the program's data folders from an environment lookup passed in by the caller. The
 * application-local folder comes from the shell for the application identifier. The webview folder
 * is its "WebView" subfolder. The native folder prefers an absolute WEBVIEW2_USER_DATA_FOLDER.
 */
#include "desktop/data_dirs.h"

#include "desktop/config.h"

namespace kilu::desktop {
namespace {

namespace fs = std::filesystem;

// An unset, empty or relative value all count as absent, so the caller falls back.
std::optional<fs::path> absolute_value(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

EnvLookup process_environment() {
  return shell::environment_lookup();
}

Result<fs::path> app_local_data_dir(const EnvLookup& env) {
  return shell::local_data_dir(kAppIdentifier, env);
}

Result<fs::path> webview_data_dir(const EnvLookup& env) {
  auto local = app_local_data_dir(env);
  if (!local) return local.error();
  return *local / "WebView";
}

Result<fs::path> native_data_dir(const EnvLookup& env) {
  // For example, "/tmp/wv" gives "/tmp/wv/KiluNative"; "wv" is ignored and the application-local
  // folder is used.
  if (auto folder = absolute_value(env, "WEBVIEW2_USER_DATA_FOLDER")) return *folder / "KiluNative";
  return app_local_data_dir(env);
}

Result<fs::path> webview_data_dir() {
  return webview_data_dir(process_environment());
}
Result<fs::path> native_data_dir() {
  return native_data_dir(process_environment());
}

}  // namespace kilu::desktop
