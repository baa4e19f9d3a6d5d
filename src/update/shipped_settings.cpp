/*
 * Builds the updater's settings by copying the build-time service origin, version and update key
 * text into an UpdateSettings value.
 */
#include "update/shipped_settings.h"

#include "build_settings.h"

namespace kilu::update {

UpdateSettings shipped_update_settings() {
  return UpdateSettings{std::string(build_settings::kServiceOrigin), std::string(build_settings::kVersion),
                        std::string(build_settings::kUpdatePublicKeyHex)};
}

}  // namespace kilu::update
