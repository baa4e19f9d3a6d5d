// What the updater takes from the build: the service, this build's version and the key that
// signs releases, plus the platform words of its files.
#pragma once

#include <string>

namespace kilu::update {

struct UpdateSettings {
  std::string service_origin;   // "https://" plus the service's host
  std::string running_version;  // this build's version
  std::string update_key_text;  // 64 hexadecimal digits, surrounding white space allowed
  std::string target = "linux-x64";
};

// File names in the update folder.
inline constexpr const char* kPendingPartName = "kilu-pending.part";
inline constexpr const char* kPendingName = "kilu-pending";
inline constexpr const char* kReleaseName = "release.json";
inline constexpr const char* kHelperName = "kilu-update-helper";
inline constexpr const char* kStartupName = "startup.json";
inline constexpr const char* kReadyName = "ready";
inline constexpr const char* kLastErrorName = "last-error.txt";

inline constexpr const char* kConfirmVariable = "KILU_UPDATE_CONFIRM";
inline constexpr const char* kCleanupVariable = "KILU_UPDATE_CLEANUP";

}  // namespace kilu::update
