/*
 * Tests for program start-up. scan_start_mode picks the mode from the arguments,
 * diagnostics_output_path finds the report's path, and run_diagnostics writes the report to a
 * stream or a file. run_with_stack runs start-up work on a thread with a given stack size.
 * app_main ties these together through StartHooks: it reads the settings first, then calls the
 * hook of the chosen mode and returns that hook's exit code.
 */
#include "desktop/startup.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "desktop/config.h"

namespace kilu::desktop {
namespace {

namespace fs = std::filesystem;

// Each argument is compared whole and with its case, including the first one. --apply-update wins
// over --diagnostics in either order, and an empty list is normal.
TEST(StartModeTest, ScansEveryArgumentExactly) {
  struct Case {
    std::vector<std::string> args;
    StartMode mode;
  };
  const std::vector<Case> cases = {
      {{"kilu-vazaz"}, StartMode::normal},
      {{"kilu-vazaz", "--diagnostics"}, StartMode::diagnostics},
      {{"kilu-vazaz", "--apply-update", "--destination", "/opt/x"}, StartMode::update_helper},
      {{"kilu-vazaz", "--diagnostics", "--apply-update"}, StartMode::update_helper},
      {{"--apply-update"}, StartMode::update_helper},
      {{"--diagnostics", "x"}, StartMode::diagnostics},
      {{"kilu-vazaz", "--Diagnostics"}, StartMode::normal},
      {{"kilu-vazaz", "--diagnostics=1"}, StartMode::normal},
      {{"kilu-vazaz", " --apply-update"}, StartMode::normal},
      {{"kilu-vazaz", "--media-diagnostics"}, StartMode::normal},
      {{}, StartMode::normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_start_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

// The value is the argument after the first "--output". For "--output --output" the value is the
// second "--output". A "--output" with nothing after it counts as absent, and the path is found
// even without "--diagnostics".
TEST(StartModeTest, FirstOutputWinsAndALastOutputCountsAsAbsent) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(diagnostics_output_path(Args{"k", "--diagnostics", "--output", "a.json"}), "a.json");
  EXPECT_EQ(diagnostics_output_path(Args{"k", "--output", "a.json", "--diagnostics"}), "a.json");
  EXPECT_EQ(diagnostics_output_path(Args{"k", "--output", "a", "--output", "b", "--diagnostics"}), "a");
  EXPECT_EQ(diagnostics_output_path(Args{"k", "--output", "--output"}), "--output");
  EXPECT_EQ(diagnostics_output_path(Args{"k", "--diagnostics", "--output"}), std::nullopt);
  EXPECT_EQ(diagnostics_output_path(Args{"k", "--diagnostics"}), std::nullopt);
  EXPECT_EQ(diagnostics_output_path(Args{"k", "--Output", "a"}), std::nullopt);
}

// Each test gets its own directory from mkdtemp, removed again with all its contents after the
// test.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kilu-diagnostics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json report_ = Json::parse(R"({"adapters":[],"mediaBackend":"unavailable","nativeMaxFps":null})");
  // The report dumped with two-space indentation and keys in order, with no trailing newline.
  const std::string indented_ =
      "{\n  \"adapters\": [],\n  \"mediaBackend\": \"unavailable\",\n  \"nativeMaxFps\": null\n}";
  fs::path dir_;
};

TEST_F(DiagnosticsTest, PrintsIndentedReportWithOneNewline) {
  std::ostringstream out, err;
  EXPECT_EQ(run_diagnostics(report_, std::nullopt, out, err), 0);
  // On stdout the report is followed by exactly one newline, and nothing is written to stderr.
  EXPECT_EQ(out.str(), indented_ + "\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(DiagnosticsTest, WritesTheFileWithoutNewlineAndTruncatesAnOldOne) {
  const fs::path file = dir_ / "report.json";
  // The old file is 4096 bytes, far longer than the report, so any leftover tail would show in the
  // bytes read back.
  ASSERT_TRUE(write_file_atomic(file, std::string(4096, 'x')).ok());
  std::ostringstream out, err;
  EXPECT_EQ(run_diagnostics(report_, file, out, err), 0);
  EXPECT_EQ(out.str(), "");
  auto read = read_file_limited(file, 1 << 16);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read.bytes, indented_);
}

TEST_F(DiagnosticsTest, UnwritableFileExitsWith101AndTheSystemText) {
  // The first path's parent directory does not exist, and the second path is the test's directory
  // itself; both must fail to write.
  for (const fs::path& path : {dir_ / "missing" / "report.json", dir_}) {
    std::ostringstream out, err;
    EXPECT_EQ(run_diagnostics(report_, path, out, err), 101) << path;
    EXPECT_EQ(out.str(), "");
    // rfind with position 0 tests for a prefix. The size check below requires some system text
    // after that prefix.
    EXPECT_EQ(err.str().rfind("Não foi possível gravar o relatório: ", 0), 0u) << err.str();
    EXPECT_GT(err.str().size(), std::string("Não foi possível gravar o relatório: \n").size());
  }
}

TEST(RunWithStackTest, RunsOnAThreadWithTheRequestedStack) {
  std::size_t stack = 0;
  const pthread_t caller = pthread_self();
  bool other_thread = false;
  const Status status = run_with_stack(kConfigThreadStackBytes, [&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return ok_status();
  });
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(other_thread);
  // The stack is compared with at least, not equal, because the system may round the requested
  // size up.
  EXPECT_GE(stack, kConfigThreadStackBytes);
}

// An error the function returns comes through unchanged. An exception becomes an error whose
// message is a fixed prefix followed by what().
TEST(RunWithStackTest, FailuresAndExceptionsBecomeErrors) {
  EXPECT_EQ(run_with_stack(kConfigThreadStackBytes, [] { return Status(Error("falhou")); }).message(),
            "falhou");
  const Status thrown =
      run_with_stack(kConfigThreadStackBytes, []() -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.message(), "Não foi possível iniciar o KILU Vazaz: boom");
}

TEST(AppMainTest, DispatchesToTheChosenMode) {
  std::vector<std::string> helper_args;
  std::string page_script;
  int normal_calls = 0;
  bool media_diagnostics = true;
  // The settings are read first in every mode, before the mode's own work.
  int settings_reads = 0;
  std::vector<int> reads_seen;  // settings_reads when each mode's hook ran
  // The hooks are positional: the update helper, the normal start, the settings read, and the
  // diagnostics report.
  StartHooks hooks{[&](std::span<const std::string> args) {
                     reads_seen.push_back(settings_reads);
                     helper_args.assign(args.begin(), args.end());
                     return 7;
                   },
                   [&](NormalStart start) {
                     reads_seen.push_back(settings_reads);
                     ++normal_calls;
                     page_script = std::move(start.page_script);
                     media_diagnostics = start.media_diagnostics;
                     return 3;
                   },
                   [&] { ++settings_reads; },
                   [&] {
                     reads_seen.push_back(settings_reads);
                     return Json{{"adapters", Json::array()}};
                   }};

  const std::vector<std::string> update = {"kilu-vazaz", "--diagnostics", "--apply-update"};
  // The update helper receives the whole argument list, including the program name, and its return
  // value 7 becomes app_main's exit code.
  EXPECT_EQ(app_main(update, hooks), 7);
  EXPECT_EQ(helper_args, update);
  EXPECT_EQ(normal_calls, 0);

  // The diagnostics mode writes the platform's report, indented.
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("kilu-report-" + std::to_string(::getpid()) + ".json");
  EXPECT_EQ(
      app_main(std::vector<std::string>{"kilu-vazaz", "--diagnostics", "--output", report.string()}, hooks),
      0);
  std::ifstream written(report);
  // The file holds the report hook's JSON, indented and without a trailing newline; the normal
  // start is not called.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "{\n  \"adapters\": []\n}");
  std::filesystem::remove(report);
  EXPECT_EQ(normal_calls, 0);

  EXPECT_EQ(app_main(std::vector<std::string>{"kilu-vazaz"}, hooks), 3);
  EXPECT_EQ(normal_calls, 1);
  EXPECT_FALSE(media_diagnostics);
  // The page script must open with a guard that returns unless the page is the top window and its
  // origin is the service's or it is the local offline page. The version and CSS constants follow.
  const std::string head = "(()=>{if(window!==window.top||!(location.origin===\"" +
                           std::string(kServiceOrigin) +
                           "\"||location.href===\"kilu://localhost/offline.html\"))return;"
                           "const KILU_DESKTOP_VERSION=\"" +
                           std::string(kVersion) + "\";const KILU_DESKTOP_CSS=";
  EXPECT_EQ(page_script.rfind(head, 0), 0u) << page_script.substr(0, 300);
  EXPECT_TRUE(page_script.ends_with("})()"));

  EXPECT_EQ(app_main(std::vector<std::string>{"kilu-vazaz", "--media-diagnostics"}, hooks), 3);
  EXPECT_TRUE(media_diagnostics);
  // Four runs of app_main each read the settings once, and always before their mode's hook ran.
  EXPECT_EQ(reads_seen, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kilu::desktop
