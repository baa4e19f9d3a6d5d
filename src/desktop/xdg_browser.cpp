#include "desktop/xdg_browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "runtime/runtime.h"

extern char** environ;

namespace kilu::desktop {
namespace {

// xdg-open hands the address over and ends; the wait grows from 10 ms to 1 s between looks.
boost::asio::awaitable<void> reap(pid_t pid) {
  std::chrono::milliseconds wait(10);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) co_return;
    co_await runtime::sleep_for(wait);
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(1));
  }
}

}  // namespace

bool XdgBrowser::open(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  (void)runtime_.spawn(reap(pid));
  return true;
}

}  // namespace kilu::desktop
