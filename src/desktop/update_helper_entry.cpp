// The update helper mode of the program: the updater's helper, with this build's settings.
#include <vector>

#include "desktop/startup.h"
#include "update/shipped_settings.h"
#include "update/update_helper.h"

namespace kilu::desktop {

int run_update_helper(std::span<const std::string> args) {
  // args[0] is the program's own path.
  const std::vector<std::string> arguments(args.empty() ? args.begin() : args.begin() + 1, args.end());
  return update::run_update_helper(arguments, update::shipped_update_settings());
}

}  // namespace kilu::desktop
