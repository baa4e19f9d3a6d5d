// The real executable run without a display: its diagnostics mode, and a normal start that stops.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

// The parent's environment, copied for the child after the display and AV1 variables are filtered
// out.
extern char** environ;

namespace kilu {
namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when the spawn fails or when the child does not exit normally.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs kilu-vazaz with `args`, no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM or software-AV1
// setting, and `extra_env`;
// stdout and stderr go to files.
ProgramRun run_program(const std::vector<std::string>& args, const fs::path& dir,
                       const std::vector<std::string>& extra_env = {}) {
  // The binary is located under the build tree named by KILU_BINARY_DIR.
  const fs::path program = fs::path(std::getenv("KILU_BINARY_DIR")) / "src" / "app" / "kilu-vazaz";
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_text, so argv_text must not grow after this loop.
  for (auto& a : argv_text) argv.push_back(a.data());
  // posix_spawn needs both argv and envp to end with a null pointer.
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Inherited display and AV1 settings are dropped, so the child has no display, and extra_env,
    // appended below, is the only place an AV1 setting can come from.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("KILU_SOFTWARE_AV1=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File descriptors 1 and 2 are reopened in the child onto files in the test directory. O_TRUNC
  // makes each run start with empty output even when the same directory is reused.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProgramRun run;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << program;
  // On a failed spawn the run comes back with exit_code -1 and empty output. The EXPECT above has
  // already marked the test as failed.
  if (rc != 0) return run;
  int status = 0;
  // waitpid is retried when a signal interrupts it, so status always belongs to the child.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Output is read up to 1 MiB (1 << 20 bytes). A failed read gives an empty string.
  run.out = read_file_limited(out, 1 << 20).bytes.value_or("");
  run.err = read_file_limited(err, 1 << 20).bytes.value_or("");
  return run;
}

class DiagnosticsModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern names the directory it created.
    char pattern[] = "/tmp/kilu-diag-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory together with the output files and any report written into it.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The text must parse as an object with array-valued "adapters" and "nativeCodecs". It must also
// equal its own two-space re-dump, which pins the exact printed form and not only its content.
void expect_report(const std::string& text) {
  auto report = parse_json(text);
  ASSERT_TRUE(report.ok()) << text;
  ASSERT_TRUE(report->is_object());
  EXPECT_TRUE(report->at("adapters").is_array());
  EXPECT_TRUE(report->at("nativeCodecs").is_array());
  EXPECT_EQ(dump_json_indented(*report, 2), text);
}

TEST_F(DiagnosticsModeTest, PrintsTheReportToStandardOutput) {
  // "--output" with no path after it still prints to standard output.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--diagnostics"}, {"--diagnostics", "--output"}}) {
    ProgramRun run = run_program(args, dir_);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Standard output carries one newline after the closing brace. It is removed so the text can
    // be compared with the dump, which has none.
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    run.out.pop_back();
    expect_report(run.out);
  }
}

// AV1 is listed where a hardware AV1 encoder opens, or in software when the setting asks for it;
// H.264 is always there (libx264). A setting other than "1" leaves it off.
TEST_F(DiagnosticsModeTest, ListsSoftwareAv1OnlyWithItsSetting) {
  // Skips the test when this FFmpeg can build a hardware AV1 encoder, because the expected codec
  // list would then depend on the machine.
  if (avcodec_find_encoder_by_name("av1_nvenc") || avcodec_find_encoder_by_name("av1_vaapi")) {
    GTEST_SKIP() << "this FFmpeg has a hardware AV1 encoder; the list then depends on the device";
  }
  const Json h264 = Json::array({"video/H264"});
  const Json both = Json::array({"video/H264", "video/AV1"});
  const struct {
    std::vector<std::string> env;
    Json codecs;
  } cases[] = {
      {{}, h264},
      {{"KILU_SOFTWARE_AV1=0"}, h264},
      {{"KILU_SOFTWARE_AV1=yes"}, h264},
      {{"KILU_SOFTWARE_AV1=1"}, both},
  };
  for (const auto& c : cases) {
    // Each case's trace names the setting under test, or "no setting".
    SCOPED_TRACE(c.env.empty() ? "no setting" : c.env.front());
    ProgramRun run = run_program({"--diagnostics"}, dir_, c.env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto report = parse_json(run.out);
    ASSERT_TRUE(report.ok()) << run.out;
    EXPECT_EQ(report->at("nativeCodecs"), c.codecs);
    EXPECT_EQ(report->at("nativeStreaming"), true);
  }
}

TEST_F(DiagnosticsModeTest, WritesTheReportFile) {
  const fs::path file = dir_ / "report.json";
  // Here "--output" comes before "--diagnostics". The report goes only to the file, ending in "}"
  // with no newline, and standard output stays empty.
  ProgramRun run = run_program({"--output", file.string(), "--diagnostics"}, dir_);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  auto written = read_file_limited(file, 1 << 20);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written.bytes->ends_with("}"));
  expect_report(*written.bytes);
}

TEST_F(DiagnosticsModeTest, UnwritableReportFileExitsWith101) {
  ProgramRun run =
      run_program({"--diagnostics", "--output", (dir_ / "no" / "such" / "report.json").string()}, dir_);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Não foi possível gravar o relatório: ")) << run.err;
}

// Without a usable X display the normal start stops with its own sentence and code, before Qt
// would end the process with its own.
TEST_F(DiagnosticsModeTest, NormalStartWithoutADisplayExitsWith101) {
  // Runs once with no display variable and once with DISPLAY=:97. The second display is expected
  // to be unusable, so both runs must stop with code 101.
  for (const auto& env : std::vector<std::vector<std::string>>{{}, {"DISPLAY=:97"}}) {
    ProgramRun run = run_program({}, dir_, env);
    EXPECT_EQ(run.exit_code, 101) << run.err;
    EXPECT_TRUE(run.err.starts_with("Não foi possível iniciar o KILU Vazaz: ")) << run.err;
    // No "qt." message may appear, which shows the program stopped before Qt printed anything of
    // its own.
    EXPECT_EQ(run.err.find("qt."), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kilu
