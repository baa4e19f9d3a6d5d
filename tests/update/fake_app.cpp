// A stand-in for the program in the updater's process tests: built twice (an old and a new
// version), it runs the real helper mode and the real start-up step, and logs what it did.
// FAKE_SERVICE_ORIGIN, FAKE_UPDATE_KEY and FAKE_UPDATE_DIR give it the test's settings; the mode
// variable of its build (FAKE_OLD_MODE or FAKE_NEW_MODE) picks its behaviour: "confirm" (the
// default: run the start-up step to its end), "exit" (end at once), "confirm-exit" (end as soon as
// the confirmation is written), "confirm-stay" (run the start-up step, then stay for a while, as
// a real program would), "sleep" (stay for a while, holding the executable).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "update/update_helper.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void log_line(const std::string& line) {
  const std::string path = env_or("FAKE_LOG", "");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const kilu::update::UpdateSettings settings{env_or("FAKE_SERVICE_ORIGIN", ""), FAKE_APP_VERSION,
                                              env_or("FAKE_UPDATE_KEY", "")};
  if (kilu::update::wants_update_helper(arguments))
    return kilu::update::run_update_helper(arguments, settings);

  const std::string mode = env_or(FAKE_MODE_VARIABLE, "confirm");
  const std::filesystem::path update_dir = env_or("FAKE_UPDATE_DIR", "");
  const bool cleanup = std::getenv("KILU_UPDATE_CLEANUP") != nullptr;
  const bool confirm = std::getenv("KILU_UPDATE_CONFIRM") != nullptr;
  log_line(std::string("start ") + FAKE_APP_VERSION + (cleanup ? " cleanup" : "") +
           (confirm ? " confirm" : ""));
  if (mode == "exit") return 3;
  if (mode == "sleep") {
    std::this_thread::sleep_for(60s);
    return 0;
  }
  std::thread finish([&] { kilu::update::finish_pending_update(update_dir, settings); });
  if (mode == "confirm-exit") {
    for (int i = 0; i < 200 && !std::filesystem::exists(update_dir / "ready"); ++i)
      std::this_thread::sleep_for(10ms);
    log_line(std::string("quit ") + FAKE_APP_VERSION);
    std::_Exit(0);
  }
  finish.join();
  log_line(std::string("done ") + FAKE_APP_VERSION);
  if (mode == "confirm-stay") std::this_thread::sleep_for(60s);
  return 0;
}
