// Process entry of kilu-vazaz.
#include <string>
#include <vector>

#include "desktop/normal_start.h"
#include "desktop/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kilu::desktop::app_main(args, {&kilu::desktop::run_update_helper, &kilu::desktop::run_normal_start});
}
