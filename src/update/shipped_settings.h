// The updater's settings as this build was configured (service origin, version, update key).
#pragma once

#include "update/update_settings.h"

namespace kilu::update {

UpdateSettings shipped_update_settings();

}  // namespace kilu::update
