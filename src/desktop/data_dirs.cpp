#include "desktop/data_dirs.h"

#include <cstdlib>

#include "base/files.h"
#include "desktop/config.h"

namespace kilu::desktop {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_value(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<fs::path> app_local_data_dir(const EnvLookup& env) {
  if (kAppIdentifier.empty() || kAppIdentifier == "." || kAppIdentifier == ".." ||
      kAppIdentifier.find('/') != std::string_view::npos) {
    return Error(std::string(kDataDirError));
  }
  fs::path base;
  if (auto data_home = absolute_value(env, "XDG_DATA_HOME")) {
    base = *data_home;
  } else if (auto home = absolute_value(env, "HOME")) {
    base = *home / ".local" / "share";
  } else {
    return Error(std::string(kDataDirError));
  }
  return base / std::string(kAppIdentifier);
}

Result<fs::path> webview_data_dir(const EnvLookup& env) {
  auto local = app_local_data_dir(env);
  if (!local) return local.error();
  return *local / "WebView";
}

Result<fs::path> native_data_dir(const EnvLookup& env) {
  if (auto folder = absolute_value(env, "WEBVIEW2_USER_DATA_FOLDER")) return *folder / "KiluNative";
  return app_local_data_dir(env);
}

Result<fs::path> webview_data_dir() {
  return webview_data_dir(process_environment());
}
Result<fs::path> native_data_dir() {
  return native_data_dir(process_environment());
}

Status ensure_data_dirs(const EnvLookup& env) {
  using Folder = Result<fs::path> (*)(const EnvLookup&);
  for (Folder folder : {Folder(&app_local_data_dir), Folder(&webview_data_dir), Folder(&native_data_dir)}) {
    auto path = folder(env);
    if (!path) return path.error();
    KILU_TRY(create_private_dirs(*path));
  }
  return ok_status();
}

}  // namespace kilu::desktop
