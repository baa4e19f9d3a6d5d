#include "desktop/normal_start.h"

#include <iostream>

#include "desktop/startup.h"

namespace kilu::desktop {

int run_normal_start(std::string /*page_script*/) {
  std::cerr << "Não foi possível iniciar o KILU Vazaz: janela principal indisponível\n";
  return kFatalStartExitCode;
}

}  // namespace kilu::desktop
