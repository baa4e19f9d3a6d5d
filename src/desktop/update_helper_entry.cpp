#include <iostream>

#include "desktop/startup.h"

namespace kilu::desktop {

int run_update_helper(std::span<const std::string> /*args*/) {
  std::cerr << "Atualização indisponível\n";
  return 1;
}

}  // namespace kilu::desktop
