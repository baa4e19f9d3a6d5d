/*
 * Tests the file helpers, each test in a fresh temporary folder: atomic writes with their mode and
 * the removal of temporaries left by killed saves, the error text of a failed write, the refusals
 * of the limited reader, and owner-only folder creation. SetUp makes the folder with mkdtemp and
 * TearDown removes it with everything inside, so no test sees another's files.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>

namespace kilu {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array; on
    // failure the test stops before dir_ is set.
    char pattern[] = "/tmp/kilu-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  fs::path file = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "first").ok());
  // Writing with 0640 over an existing file checks that the mode is applied on replacement as
  // well.
  ASSERT_TRUE(write_file_atomic(file, "second", 0640).ok());
  auto read = read_file_limited(file, 100);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read.bytes, "second");
  // Masking with perms::all keeps only the nine permission bits for the comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Exactly one entry means no temporary from either write is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A save killed mid-write leaves its temporary; the next save of the same file removes it, but
// not a temporary another save is still writing, nor anything that only looks similar.
TEST_F(FilesTest, NextSaveRemovesTemporariesOfKilledSaves) {
  fs::path file = dir_ / "overlay.json";
  // Both stale names are the file's name, a dot, twelve lower-case letters or digits and ".tmp";
  // each kept name breaks one part of that: no middle part, upper case, another file, eleven
  // characters, another ending, a prefix.
  const std::vector<std::string> stale = {"overlay.json.0a1b2c3d4e5f.tmp", "overlay.json.zzzzzzzzzzzz.tmp"};
  const std::vector<std::string> kept = {"overlay.json.tmp",
                                         "overlay.json.0A1B2C3D4E5F.tmp",
                                         "other.json.0a1b2c3d4e5f.tmp",
                                         "overlay.json.0a1b2c3d4e5.tmp",
                                         "overlay.json.0a1b2c3d4e5f.bak",
                                         "xoverlay.json.0a1b2c3d4e5f.tmp"};
  for (const auto& name : stale) std::ofstream(dir_ / name) << std::string(100000, 'x');
  for (const auto& name : kept) std::ofstream(dir_ / name) << "x";
  // A save in progress holds the lock on its temporary.
  const fs::path in_progress = dir_ / "overlay.json.inprogress01.tmp";
  std::ofstream(in_progress) << "partial";
  // Its middle part is also twelve lower-case letters and digits, so only the exclusive flock held
  // on this separate descriptor keeps the save from removing it.
  const int held = ::open(in_progress.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(file, "saved").ok());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::exists(in_progress));
  ::close(held);

  // Once its writer has gone, the same temporary goes too (here: on a start-up's clean-up).
  remove_stale_temporaries(file);
  EXPECT_FALSE(fs::exists(in_progress));
  // Removing stale temporaries leaves the saved file itself untouched.
  EXPECT_EQ(read_file_limited(file, 100).bytes, "saved");
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsWithSystemText) {
  auto status = write_file_atomic(dir_ / "missing" / "x.json", "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), system_error_text(ENOENT));
}

TEST_F(FilesTest, LimitedReadRefusesWhatCouldStallOrFlood) {
  fs::path big = dir_ / "big";
  std::ofstream(big) << std::string(101, 'x');
  fs::path exact = dir_ / "exact";
  std::ofstream(exact) << std::string(100, 'x');
  fs::path fifo = dir_ / "fifo";
  // A FIFO could block a read until a writer appears, and a folder has no bytes to read; both must
  // be refused as not regular.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // 101 bytes over a limit of 100 fails while exactly 100 passes, so the limit is inclusive.
  EXPECT_EQ(read_file_limited(big, 100).error->kind, ReadFailure::too_large);
  EXPECT_EQ(read_file_limited(exact, 100).bytes->size(), 100u);
  EXPECT_EQ(read_file_limited(fifo, 100).error->kind, ReadFailure::not_regular);
  EXPECT_EQ(read_file_limited(dir_, 100).error->kind, ReadFailure::not_regular);
  EXPECT_EQ(read_file_limited(dir_ / "none", 100).error->kind, ReadFailure::missing);

  // A failure to open and a failure to read are told apart.
  fs::path loop = dir_ / "loop";
  // A link to itself fails to open with too many levels of links, so the failure comes before any
  // read.
  fs::create_symlink("loop", loop);
  auto unopenable = read_file_limited(loop, 100);
  ASSERT_FALSE(unopenable.ok());
  EXPECT_EQ(unopenable.error->kind, ReadFailure::io);
  EXPECT_FALSE(unopenable.error->opened);
  auto unreadable = read_file_limited("/proc/self/mem", 100);  // regular, but reading 0 fails
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error->kind, ReadFailure::io);
  EXPECT_TRUE(unreadable.error->opened);
}

TEST_F(FilesTest, PrivateDirsAreCreatedWithOwnerOnlyMode) {
  fs::path nested = dir_ / "a" / "b";
  ASSERT_TRUE(create_private_dirs(nested).ok());
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
  // A second call on folders that already exist still succeeds.
  EXPECT_TRUE(create_private_dirs(nested).ok());
}

}  // namespace
}  // namespace kilu
