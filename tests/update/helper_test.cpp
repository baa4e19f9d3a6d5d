#include <gtest/gtest.h>
#include <signal.h>

#include "process_fixture.h"

namespace kilu::update {
namespace {

using namespace testing;

using UpdateHelper = InstalledApp;

void expect_no_hand_over_files(const std::filesystem::path& update_dir) {
  for (const char* name : {kPendingName, kStartupName, kReadyName, kReleaseName})
    EXPECT_FALSE(std::filesystem::exists(update_dir / name)) << name;
}

TEST_F(UpdateHelper, NewVersionConfirmsAndTheLeftoversGo) {
  stage(new_bytes);
  write_file(update_dir / kReadyName, "1-1");  // a stale confirmation from an earlier attempt
  ASSERT_EQ(run_helper(), 0) << read_file(update_dir / kLastErrorName);

  EXPECT_EQ(read_file(destination), new_bytes);
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(logged("start 0.2.13 confirm"));
  expect_no_hand_over_files(update_dir);
  EXPECT_FALSE(exists(previous));
  EXPECT_FALSE(exists(next));
  // The new version removes the helper once it has gone, then ends.
  EXPECT_TRUE(eventually([&] { return logged("done 0.2.13"); }));
  EXPECT_FALSE(exists(helper));
  EXPECT_FALSE(exists(update_dir / kLastErrorName));
}

TEST_F(UpdateHelper, MissingConfirmationRestoresTheOldVersionByteForByte) {
  for (const char* mode : {"exit", "confirm-exit"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(log);
    write_file(destination, old_bytes);
    ::setenv("FAKE_NEW_MODE", mode, 1);
    stage(new_bytes);
    ASSERT_EQ(run_helper(), 0) << read_file(update_dir / kLastErrorName);

    EXPECT_EQ(read_file(destination), old_bytes);
    EXPECT_FALSE(exists(next));
    EXPECT_FALSE(exists(previous));
    expect_no_hand_over_files(update_dir);
    EXPECT_TRUE(logged("start 0.2.13 confirm"));
    // The restored version starts with the clean-up variable and removes the helper.
    EXPECT_TRUE(eventually([&] { return logged("done 0.2.12"); }));
    EXPECT_TRUE(logged("start 0.2.12 cleanup"));
    EXPECT_FALSE(exists(helper));
    EXPECT_FALSE(exists(update_dir / kLastErrorName));
  }
}

// The destination spelled with a "." component differs from the running executable's path, so
// the new version never confirms although it keeps running: after about 30 s it is ended and
// the old version comes back.
TEST_F(UpdateHelper, NewVersionThatNeverConfirmsIsEndedAndRolledBack) {
  ::setenv("FAKE_NEW_MODE", "confirm-stay", 1);
  stage(new_bytes);
  const std::string spelled = (app_dir / "." / "kilu-vazaz").string();
  ASSERT_EQ(run_helper({"--apply-update", "--destination", spelled}, helper), 0)
      << read_file(update_dir / kLastErrorName);
  EXPECT_EQ(read_file(destination), old_bytes);
  EXPECT_TRUE(logged("done 0.2.13"));  // its start-up step ended without confirming
  EXPECT_TRUE(eventually([&] { return logged("done 0.2.12"); }));
  EXPECT_FALSE(exists(helper));
}

// A regular file that opens but fails every read from its start (even for root).
constexpr const char* kUnreadable = "/proc/self/mem";

// Puts a symbolic link in place of `file`; a link to its own name cannot be opened (even by root).
void replace_by_link(const std::filesystem::path& file, const std::filesystem::path& target) {
  std::filesystem::remove(file);
  std::filesystem::create_symlink(target, file);
}

TEST_F(UpdateHelper, RefusesBeforeTouchingTheDestination) {
  std::string tampered = new_bytes;
  tampered[tampered.size() / 2] ^= 1;
  std::string not_elf = new_bytes;
  not_elf[1] = 'X';

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    std::string sentence;
  };
  const std::string dest = destination.string();
  std::vector<Case> cases = {
      {"no destination", [&] { stage(new_bytes); }, {"--apply-update"}, "Destino ausente"},
      {"relative destination",
       [&] { stage(new_bytes); },
       {"--apply-update", "--destination", "kilu-vazaz"},
       "Destino de atualização inválido"},
      {"destination that is not text",
       [&] { stage(new_bytes); },
       {"--apply-update", "--destination", app_dir.string() + "/kilu-\xff"},
       "Destino de atualização inválido"},
      {"tampered download",
       [&] { stage(tampered); },
       {"--apply-update", "--destination", dest},
       "O download não corresponde à atualização assinada"},
      {"no manifest",
       [&] { stage(new_bytes), std::filesystem::remove(update_dir / kReleaseName); },
       {"--apply-update", "--destination", dest},
       "Assinatura ausente"},
      {"manifest of another key",
       [&] {
         stage(new_bytes);
         write_file(update_dir / kReleaseName,
                    write_envelope(TestSigner().envelope(manifest_for(new_bytes).payload)));
       },
       {"--apply-update", "--destination", dest},
       "A atualização não foi assinada pelo KILU"},
      {"manifest that cannot be opened",
       [&] { stage(new_bytes), replace_by_link(update_dir / kReleaseName, kReleaseName); },
       {"--apply-update", "--destination", dest},
       "Assinatura ausente"},
      {"manifest that opens but cannot be read",
       [&] { stage(new_bytes), replace_by_link(update_dir / kReleaseName, kUnreadable); },
       {"--apply-update", "--destination", dest},
       "Manifesto inválido"},
      {"no download",
       [&] { stage(new_bytes), std::filesystem::remove(update_dir / kPendingName); },
       {"--apply-update", "--destination", dest},
       "Atualização ausente"},
      {"download that cannot be opened",
       [&] { stage(new_bytes), replace_by_link(update_dir / kPendingName, kPendingName); },
       {"--apply-update", "--destination", dest},
       "Atualização ausente"},
      {"download that opens but cannot be read",
       [&] { stage(new_bytes), replace_by_link(update_dir / kPendingName, kUnreadable); },
       {"--apply-update", "--destination", dest},
       "Arquivo inválido"},
      {"destination changed since the install",
       [&] {
         stage(new_bytes);
         write_file(helper, old_bytes + "x");
       },
       {"--destination", dest, "--apply-update"},
       "O assistente não corresponde ao aplicativo em uso"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(update_dir / kLastErrorName);
    c.prepare();
    EXPECT_EQ(run_helper(c.arguments, helper), 1);
    EXPECT_EQ(read_file(update_dir / kLastErrorName), c.sentence);
    EXPECT_EQ(read_file(destination), old_bytes);
    EXPECT_FALSE(exists(next));
    EXPECT_FALSE(exists(previous));
  }

  // Started under another name than the helper's.
  stage(new_bytes);
  const auto renamed = update_dir / "kilu-vazaz-copy";
  std::filesystem::copy_file(helper, renamed);
  EXPECT_EQ(run_helper({"--apply-update", "--destination", dest}, renamed), 1);
  EXPECT_EQ(read_file(update_dir / kLastErrorName), "Destino de atualização inválido");
}

// Two instances that each installed start two helpers: the second finds the update folder held
// and stops before it reads or touches anything, so the first keeps its backup and finishes.
TEST_F(UpdateHelper, OneHelperAtATime) {
  stage(new_bytes);
  {
    auto held = UpdateFolderLock::take(update_dir);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(run_helper(), 1);
  }
  EXPECT_EQ(read_file(update_dir / kLastErrorName), "Uma atualização já está em andamento");
  EXPECT_EQ(read_file(destination), old_bytes);
  EXPECT_FALSE(exists(next));
  std::filesystem::remove(update_dir / kLastErrorName);

  auto first = start_process(helper, {"--apply-update", "--destination", destination.string()}, {});
  ASSERT_TRUE(first.ok());
  // The first helper has swapped and waits for the new version's confirmation.
  ASSERT_TRUE(eventually([&] { return logged("start 0.2.13 confirm"); }));
  EXPECT_EQ(run_helper(), 1);
  EXPECT_EQ(read_file(update_dir / kLastErrorName), "Uma atualização já está em andamento");
  EXPECT_EQ(wait_exit(*first), 0);
  EXPECT_EQ(read_file(destination), new_bytes);
  EXPECT_TRUE(eventually([&] { return logged("done 0.2.13"); }));
  EXPECT_FALSE(exists(previous));
  EXPECT_FALSE(exists(helper));
}

TEST_F(UpdateHelper, GivesUpWhileTheOldVersionStillRuns) {
  ::setenv("FAKE_OLD_MODE", "sleep", 1);
  auto running = start_process(destination, {}, {});
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(eventually([&] { return logged("start 0.2.12"); }));
  ::unsetenv("FAKE_OLD_MODE");
  stage(new_bytes);

  EXPECT_EQ(run_helper(), 1);
  ::kill(*running, SIGKILL);
  wait_exit(*running);
  EXPECT_EQ(read_file(update_dir / kLastErrorName),
            "O aplicativo ainda está em uso. A versão anterior foi preservada.");
  EXPECT_EQ(read_file(destination), old_bytes);
  EXPECT_FALSE(exists(next));
  EXPECT_FALSE(logged("start 0.2.13 confirm"));
}

// A helper killed while it wrote the next file, and saves killed mid-write, leave temporaries
// that the next start removes.
TEST_F(UpdateHelper, StartUpStepRemovesTemporariesOfKilledWrites) {
  const std::vector<std::filesystem::path> temporaries = {
      app_dir / "kilu-vazaz.next.k3j2h1g0f9e8.tmp", app_dir / "kilu-vazaz.previous.a1b2c3d4e5f6.tmp",
      update_dir / "release.json.abcdefghijkl.tmp", update_dir / "startup.json.mnopqrstuvwx.tmp"};
  for (const auto& file : temporaries) write_file(file, new_bytes);
  const auto unrelated = app_dir / "notes.txt.abcdefghijkl.tmp";
  write_file(unrelated, "x");
  auto started = start_process(destination, {}, {});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(wait_exit(*started), 0);
  EXPECT_TRUE(logged("done 0.2.12"));
  for (const auto& file : temporaries) EXPECT_FALSE(exists(file)) << file;
  EXPECT_TRUE(exists(unrelated));
  EXPECT_EQ(read_file(destination), old_bytes);
}

TEST_F(UpdateHelper, StartUpStepClearsLeftoversOfAConfirmedUpdate) {
  // A new version is in place, but the old copies survived the hand-over.
  write_file(destination, new_bytes);
  write_file(previous, old_bytes);
  write_file(update_dir / kReleaseName, write_envelope(manifest_for(new_bytes)));
  write_file(update_dir / kPendingName, new_bytes);
  write_file(helper, old_bytes);
  const auto other = update_dir / "unrelated";
  write_file(other, "x");
  auto started = start_process(destination, {}, {});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(wait_exit(*started), 0);
  EXPECT_TRUE(logged("done 0.2.13"));
  EXPECT_FALSE(exists(previous));
  EXPECT_FALSE(exists(helper));
  EXPECT_FALSE(exists(update_dir / kPendingName));
  EXPECT_FALSE(exists(update_dir / kReleaseName));
  EXPECT_EQ(read_file(destination), new_bytes);
  EXPECT_TRUE(exists(other));

  // A helper that is not a copy of the backup is left alone.
  write_file(previous, old_bytes);
  write_file(helper, old_bytes + "changed");
  write_file(update_dir / kReleaseName, write_envelope(manifest_for(new_bytes)));
  started = start_process(destination, {}, {});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(wait_exit(*started), 0);
  EXPECT_TRUE(exists(previous));
  EXPECT_TRUE(exists(helper));
}

}  // namespace
}  // namespace kilu::update
