/*
 * Tests three desktop pieces outside the page IPC: saving and loading a MediaState's audio
 * exclusion list in a folder, the one-time update start step on a runtime, and the xdg-open
 * browser launcher's handling of its child. The Exclusions fixture gives each test its own
 * temporary folder and MediaState. XdgOpen builds on it with a runtime and an XdgBrowser that
 * finds a script named xdg-open first on PATH. Save and load take either a folder or an Error in
 * place of the data path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "desktop/commands.h"
#include "desktop/xdg_browser.h"
#include "runtime/runtime.h"
#include "support/polling.h"

namespace kilu::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Exclusions : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name are both in the folder name, so parallel processes and the
    // tests of one run never share files.
    dir_ = fs::temp_directory_path() / ("kilu-exclusions-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // SaveRefusals may leave the folder read-only, and remove_all could fail inside it, so owner
    // permissions are restored first.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  std::set<std::string> names() { return media_.audio_exclusion_names(); }
  void write(const std::string& text) {
    std::ofstream(dir_ / "audio-exclusions.json", std::ios::binary) << text;
  }
  std::string file() {
    std::ifstream in(dir_ / "audio-exclusions.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  media::MediaState media_;
};

TEST_F(Exclusions, SaveWritesTheListAsGivenAndSwapsTheLoweredSet) {
  // The file keeps the entries and their case as given. The set holds them lower-cased, with
  // duplicates merged: "Discord.exe" and "discord.exe" become one "discord.exe".
  ASSERT_TRUE(save_audio_exclusions({"Discord.exe", "discord.exe", "obs64.exe"}, media_, dir_).ok());
  EXPECT_EQ(file(), R"(["Discord.exe","discord.exe","obs64.exe"])");
  EXPECT_EQ(names(), (std::set<std::string>{"discord.exe", "obs64.exe"}));

  ASSERT_TRUE(save_audio_exclusions({}, media_, dir_).ok());
  EXPECT_EQ(file(), "[]");
  EXPECT_TRUE(names().empty());
}

TEST_F(Exclusions, SaveRefusals) {
  ASSERT_TRUE(save_audio_exclusions({"game.exe"}, media_, dir_).ok());
  // Each list is refused as a whole: an upper-case name even when its lower-case form is saved, a
  // name not ending in ".exe", path separators or a drive prefix, a control character, a
  // 129-character name, and a list of 25 entries.
  std::vector<std::vector<std::string>> bad = {{"GAME.EXE"},
                                               {"a.ex"},
                                               {"dir/game.exe"},
                                               {"c:game.exe"},
                                               {"a\\b.exe"},
                                               {"tab\t.exe"},
                                               {std::string(125, 'a') + ".exe"},
                                               std::vector<std::string>(25, "x.exe")};
  for (const auto& list : bad) {
    auto status = save_audio_exclusions(list, media_, dir_);
    ASSERT_FALSE(status.ok()) << list.front();
    EXPECT_EQ(status.message(), "Lista inválida");
  }
  // An Error in place of the folder gives a different sentence than a folder that cannot be
  // written.
  EXPECT_EQ(save_audio_exclusions({"x.exe"}, media_, Error("unknown path")).message(),
            "Preferências indisponíveis");

  // An unwritable folder keeps both the file and the names in memory as they were.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(save_audio_exclusions({"other.exe"}, media_, dir_).message(),
              "Não foi possível salvar a preferência");
    fs::permissions(dir_, fs::perms::owner_all);
  }
  // A folder that does not exist also fails the write.
  EXPECT_EQ(save_audio_exclusions({"other.exe"}, media_, dir_ / "missing").message(),
            "Não foi possível salvar a preferência");
  // After every refusal, the earlier save of "game.exe" is still on disk and in memory.
  EXPECT_EQ(names(), std::set<std::string>{"game.exe"});
  EXPECT_EQ(file(), R"(["game.exe"])");
}

TEST_F(Exclusions, LoadTakesOnlyAValidSmallList) {
  const std::string list = R"([ "Discord.exe" ,"obs64.exe"])";
  struct Case {
    std::string content;
    std::set<std::string> expected;
  } cases[] = {
      {list, {"discord.exe", "obs64.exe"}},
      {" \n" + list + "\n ", {"discord.exe", "obs64.exe"}},
      // Exactly 8192 bytes is read, one more is ignored as a whole.
      {list + std::string(8192 - list.size(), ' '), {"discord.exe", "obs64.exe"}},
      {list + std::string(8193 - list.size(), ' '), {}},
      {R"({"a":"b.exe"})", {}},
      {R"(["a.exe",1])", {}},
      {list + " x", {}},
      {R"(["A.EXE"])", {}},
      // A byte-order mark is refused, as in the overlay's settings file.
      {"\xEF\xBB\xBF" + list, {}},
      {"", {}},
  };
  // Each case loads into a fresh MediaState, so names from an earlier case cannot carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    media::MediaState media;
    write(c.content);
    load_audio_exclusions(media, dir_);
    EXPECT_EQ(media.audio_exclusion_names(), c.expected);
  }
  // The file itself is never rewritten by loading.
  write(list);
  // Loading a valid list must leave its spacing as written, which shows the file is not rewritten.
  load_audio_exclusions(media_, dir_);
  EXPECT_EQ(file(), list);
}

TEST_F(Exclusions, LoadNeverBlocksOnAFifo) {
  // A FIFO takes the file's place, and load must return without a writer and leave the names
  // empty.
  ASSERT_EQ(::mkfifo((dir_ / "audio-exclusions.json").c_str(), 0600), 0);
  load_audio_exclusions(media_, dir_);  // would hang on open() of a FIFO without a writer
  EXPECT_TRUE(names().empty());
  // An Error for the folder also leaves the names empty and does not fail.
  load_audio_exclusions(media_, Error("unknown path"));
  EXPECT_TRUE(names().empty());
}

// start_once runs its function at most once per step, and only once a runtime accepts the task.
TEST(UpdateStartup, StartsOnceOnTheBlockingPool) {
  std::atomic<int> runs{0};
  std::atomic<bool> seen_dir{false};
  UpdateStartStep step;
  {
    runtime::Runtime stopped;
    stopped.shutdown();
    // A runtime that refuses the task leaves the step for a later call.
    step.start_once(stopped, "/data", [&](const fs::path&) { ++runs; });
    EXPECT_FALSE(step.started());
  }
  runtime::Runtime runtime;
  for (int i = 0; i < 10; ++i) {
    // Of the ten calls, only the first queues work. The function gets the folder joined with
    // "Updates": "/data" becomes "/data/Updates".
    step.start_once(runtime, "/data", [&](const fs::path& dir) {
      seen_dir = dir == fs::path("/data/Updates");
      ++runs;
    });
  }
  // started() is already true once the task is accepted, before the task has run.
  EXPECT_TRUE(step.started());
  // Each run has its own step.
  UpdateStartStep other;
  EXPECT_FALSE(other.started());
  // The test waits up to 5 s for the task and then shuts down, which shows that none of the nine
  // later calls queued a second run.
  polling::until([&] { return runs.load() > 0; }, 5s);
  runtime.shutdown();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(seen_dir.load());
}

// xdg-open is a script here that records its process id and then ends at once or lingers.
class XdgOpen : public Exclusions {
 protected:
  // The script writes its pid to a .tmp file and renames it, so the poll never reads a
  // half-written number. PATH is prefixed with the folder only around open(), so the launcher
  // finds this script.
  pid_t open_with(const std::string& body) {
    const fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (dir_ / "pid").string() << ".tmp'\nmv '"
                          << (dir_ / "pid").string() << ".tmp' '" << (dir_ / "pid").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path).c_str(), 1);
    const bool opened = browser_.open("https://vazaz.kilu.app/ajuda");
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(opened);
    polling::until([&] { return fs::exists(dir_ / "pid"); }, 5s);
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Reaped children leave no entry; a zombie keeps one until it is waited for.
  static bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  // runtime_ is declared before browser_, so it is built first and destroyed last, since browser_
  // holds it.
  runtime::Runtime runtime_;
  XdgBrowser browser_{runtime_};
};

// A child that exits stays in /proc as a zombie until it is waited for, so its entry vanishing
// shows a runtime task reaped it.
TEST_F(XdgOpen, ChildIsReapedByARuntimeTask) {
  const pid_t pid = open_with("exit 0");
  ASSERT_GT(pid, 0);
  polling::until([&] { return gone(pid); }, 5s);
  EXPECT_TRUE(gone(pid));
}

// The child sleeps 30 s, yet shutdown must return within 3 s and leave it running. The test then
// kills it and reaps it itself.
TEST_F(XdgOpen, ShutdownDoesNotWaitForALingeringChild) {
  const pid_t pid = open_with("exec sleep 30");
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  runtime_.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(gone(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace kilu::desktop
