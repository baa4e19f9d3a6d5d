/*
 * Finds the user's local application-data folder for an identifier from XDG_DATA_HOME or HOME,
 * read through a passed-in environment lookup so callers can supply a fixed environment instead of
 * the process's.
 */
#include "shell/app_paths.h"

#include <cstdlib>

namespace kilu::shell {

EnvironmentLookup environment_lookup() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::filesystem::path> local_data_dir(std::string_view identifier, const EnvironmentLookup& env) {
  const Error unknown("unknown path");
  // Only a single plain folder name passes, so the joined path cannot climb out of the base or add
  // deeper levels.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos || identifier.find('\0') != std::string_view::npos) {
    return unknown;
  }
  std::filesystem::path base;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return unknown;
  }
  return base / std::string(identifier);
}

}  // namespace kilu::shell
