// Process entry of kilu-vazaz.
#include <string>
#include <vector>

#include "desktop/program_start.h"
#include "desktop/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kilu::desktop::app_main(args, kilu::desktop::program_start_hooks());
}
