// A temporary installation for the updater's process tests: the old build of the stand-in program
// as the installed executable, a data folder with its update folder, a signing key and the
// environment the stand-in reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/polling.h"
#include "test_signing.h"
#include "update/update_files.h"
#include "update/update_platform.h"
#include "update/update_settings.h"
#include "update_test_support.h"

namespace kilu::update::testing {

inline const std::string kTestHost = "updates.kilu.test";
inline const std::string kTestOrigin = "https://" + kTestHost;

// Every member is built anew for each test, so each test gets its own temporary root and signing
// key.
class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(app_dir);
    std::filesystem::create_directories(update_dir);
    old_bytes = read_file(FAKE_OLD_APP);
    new_bytes = read_file(FAKE_NEW_APP);
    ASSERT_GT(old_bytes.size(), 1024u);
    ASSERT_NE(old_bytes, new_bytes);
    write_file(destination, old_bytes);
    ::chmod(destination.c_str(), 0755);
    ::setenv("FAKE_SERVICE_ORIGIN", kTestOrigin.c_str(), 1);
    ::setenv("FAKE_UPDATE_KEY", signer.public_key_hex().c_str(), 1);
    ::setenv("FAKE_UPDATE_DIR", update_dir.c_str(), 1);
    ::setenv("FAKE_LOG", log.c_str(), 1);
    ::unsetenv("FAKE_OLD_MODE");
    ::unsetenv("FAKE_NEW_MODE");
    ::unsetenv(kConfirmVariable);
    ::unsetenv(kCleanupVariable);
  }

  // The installed version, 0.2.12, sits one patch below manifest_for's default of 0.2.13.
  UpdateSettings settings() const { return {kTestOrigin, "0.2.12", signer.public_key_hex()}; }

  Envelope manifest_for(const std::string& bytes, std::string_view version = "0.2.13") const {
    const std::string url = kTestOrigin + "/assets/kilu-share-" + std::string(version) + "-linux-x64";
    return signer.envelope(release_payload(version, url, bytes.size(), sha256_hex(bytes)));
  }

  // The pending files as an install leaves them.
  void stage(const std::string& pending) {
    for (const auto& file : {update_dir / kReleaseName, update_dir / kPendingName, helper})
      std::filesystem::remove(file);  // never written through a link an earlier case left
    // The staged manifest always describes new_bytes, while the helper is a copy of the old build
    // made executable.
    write_file(update_dir / kReleaseName, write_envelope(manifest_for(new_bytes)));
    write_file(update_dir / kPendingName, pending);
    write_file(helper, old_bytes);
    ::chmod(helper.c_str(), 0755);
  }

  // Retries waitpid when a signal interrupts it. A signal death is reported as 128 plus the signal
  // number, so SIGKILL (9) gives 137.
  static int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run_helper(const std::vector<std::string>& arguments, const std::filesystem::path& program) {
    auto pid = start_process(program, arguments, {});
    EXPECT_TRUE(pid.ok());
    // A process that fails to start records a non-fatal failure and yields -1.
    return pid ? wait_exit(*pid) : -1;
  }
  int run_helper() { return run_helper({"--apply-update", "--destination", destination.string()}, helper); }

  // Waits for a condition with a generous deadline (the machine may be loaded).
  static bool eventually(const std::function<bool()>& condition) {
    // Polls every 50 ms for up to 60 seconds.
    return polling::until(condition, std::chrono::seconds(60), std::chrono::milliseconds(50));
  }
  static bool exists(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status counts a dangling link as present; a lookup error makes the path read as
    // absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
  }
  bool logged(const std::string& line) const {
    // The leading newline lets the first line match, and the line must end in a newline, so only
    // whole lines count: in "ab\nb\n", "b" matches but "a" does not.
    return ("\n" + read_file(log)).find("\n" + line + "\n") != std::string::npos;
  }

  // root must be declared first, because the path members below are initialised from root.path()
  // in declaration order.
  TempDir root;
  TestSigner signer;
  std::filesystem::path app_dir = root.path() / "app";
  std::filesystem::path data_dir = root.path() / "data";
  std::filesystem::path update_dir = data_dir / "Updates";
  std::filesystem::path destination = app_dir / "kilu-vazaz";
  // next and previous lie beside destination, in the same folder as the installed executable.
  std::filesystem::path next = app_dir / "kilu-vazaz.next";
  std::filesystem::path previous = app_dir / "kilu-vazaz.previous";
  std::filesystem::path helper = update_dir / kHelperName;
  std::filesystem::path log = root.path() / "runs.log";
  std::string old_bytes;
  std::string new_bytes;
};

}  // namespace kilu::update::testing
