// The program itself enters the helper mode with --apply-update.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "update/update_platform.h"
#include "update/update_settings.h"
#include "update_test_support.h"

namespace kilu::update {
namespace {

using namespace testing;

// Each case runs a copy of the program named as the helper, and the program must exit with 1. It
// must also write exactly the case's sentence into kLastErrorName, in the folder it runs from.
TEST(ProgramHelperMode, ReportsItsFailuresBesideItself) {
  TempDir dir;
  const auto helper = dir.path() / kHelperName;
  std::filesystem::copy_file(KILU_PROGRAM, helper);
  const std::string destination = (dir.path() / "kilu-vazaz").string();
  struct Case {
    std::vector<std::string> arguments;
    const char* release_json;  // nullptr: none
    const char* sentence;
  };
  // The cases share one folder and run in order: only the third writes a release file, holding
  // "[]". The third also puts --destination before --apply-update.
  for (const auto& c : {Case{{"--apply-update"}, nullptr, "Destino ausente"},
                        Case{{"--apply-update", "--destination", destination}, nullptr, "Assinatura ausente"},
                        Case{{"--destination", destination, "--apply-update"}, "[]", "Manifesto inválido"}}) {
    if (c.release_json) write_file(dir.path() / kReleaseName, c.release_json);
    auto pid = start_process(helper, c.arguments, {});
    ASSERT_TRUE(pid.ok());
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.sentence;
    EXPECT_EQ(read_file(dir.path() / kLastErrorName), c.sentence);
  }
}

}  // namespace
}  // namespace kilu::update
