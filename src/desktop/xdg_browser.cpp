// The default browser on Linux: xdg-open started directly, without a shell, so no character of the
// address is ever interpreted; a thread reaps it.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "desktop/navigation.h"

extern char** environ;

namespace kilu::desktop {
namespace {

class XdgBrowser final : public BrowserLauncher {
 public:
  bool open(const std::string& url) override {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
};

}  // namespace

BrowserLauncher& system_browser() {
  static XdgBrowser browser;
  return browser;
}

}  // namespace kilu::desktop
