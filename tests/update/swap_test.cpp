#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "update/update_platform.h"
#include "update_test_support.h"

namespace kilu::update {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ExecutableSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(destination, "old program");
    ::chmod(destination.c_str(), 0751);
    write_file(next, "new program");
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  TempDir dir;
  fs::path destination = dir.path() / "kilu-vazaz";
  fs::path next = dir.path() / "kilu-vazaz.next";
  fs::path previous = dir.path() / "kilu-vazaz.previous";
};

// The name is watched from another thread while the swap and the restore run back and forth:
// it must never be missing, whichever way the backup is kept.
TEST_F(ExecutableSwap, TheExecutableNameIsNeverMissing) {
  for (bool by_copy : {false, true}) {
    SCOPED_TRACE(by_copy ? "backup copied" : "backup linked");
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::atomic<long> looks{0};
    std::thread watcher([&] {
      while (!stop) {
        struct stat info {};
        if (::lstat(destination.c_str(), &info) != 0) ++missing;
        ++looks;
      }
    });
    auto swap = by_copy ? replace_file_by_copy : replace_file;
    for (int round = 0; round < 30; ++round) {
      ASSERT_TRUE(swap(destination, next, previous).ok());  // new in place, old kept
      ASSERT_EQ(read_file(destination), "new program");
      ASSERT_EQ(read_file(previous), "old program");
      ASSERT_FALSE(fs::exists(next));
      ASSERT_TRUE(swap(destination, previous, next).ok());  // restored, new kept as the next file
      ASSERT_EQ(read_file(destination), "old program");
      ASSERT_EQ(read_file(next), "new program");
    }
    stop = true;
    watcher.join();
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(mode_of(destination), 0751u);
  }
}

TEST_F(ExecutableSwap, CopiedBackupKeepsTheOldFileWhole) {
  const std::string big(3 * 65536 + 17, 'x');
  write_file(destination, big);
  ::chmod(destination.c_str(), 0700);
  ASSERT_TRUE(replace_file_by_copy(destination, next, previous).ok());
  EXPECT_EQ(read_file(previous), big);
  EXPECT_EQ(mode_of(previous), 0700u);
  EXPECT_EQ(read_file(destination), "new program");
  // Nothing else is left in the folder (no temporary copy).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The kernel refuses a hard link to a file of another owner that the caller may not write
// (protected_hardlinks): an unprivileged user updating a program it does not own, in a folder it
// may write. The swap then keeps a copy as the backup.
TEST_F(ExecutableSwap, WhereAHardLinkIsRefusedTheBackupIsACopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (read_file("/proc/sys/fs/protected_hardlinks").starts_with("0"))
    GTEST_SKIP() << "hard links are not protected on this machine";
  constexpr uid_t kNobody = 65534;
  ::chmod(dir.path().c_str(), 0777);
  ::chmod(destination.c_str(), 0755);  // root's, not writable by the user
  ASSERT_EQ(::chown(next.c_str(), kNobody, kNobody), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    if (::link(destination.c_str(), (dir.path() / "probe").c_str()) == 0) ::_exit(3);
    ::_exit(replace_file(destination, next, previous).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no user switch, 3: the link was allowed, 1: the swap failed";
  EXPECT_EQ(read_file(destination), "new program");
  EXPECT_EQ(read_file(previous), "old program");
  EXPECT_EQ(mode_of(previous), 0755u);
}

}  // namespace
}  // namespace kilu::update
