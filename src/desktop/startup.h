// Process start: the start mode chosen from the command line, the diagnostics mode, and the
// dispatch into the update helper or the normal start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kilu::desktop {

enum class StartMode { update_helper, diagnostics, normal };

// Every argument takes part, the program path included; whole arguments are compared exactly and
// case-sensitively. "--apply-update" anywhere wins over "--diagnostics" anywhere.
StartMode scan_start_mode(std::span<const std::string> args);

// The argument after the first "--output"; none when "--output" is missing or the last argument.
std::optional<std::string> diagnostics_output_path(std::span<const std::string> args);

// Writes the report indented by two spaces: to `output` when given (created or truncated, no
// newline appended), else to `out` followed by one newline. Returns the exit code: 0, or 101 after
// "Não foi possível gravar o relatório: <system text>" on `err`.
int run_diagnostics(const Json& report, const std::optional<std::filesystem::path>& output, std::ostream& out,
                    std::ostream& err);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. A thread that cannot
// be started is an error, as is an exception escaping `work`.
Status run_with_stack(std::size_t stack_bytes, const std::function<Status()>& work);

inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;
inline constexpr int kFatalStartExitCode = 101;

// The update helper's entry (provided by the updater): runs the helper and returns the exit code.
int run_update_helper(std::span<const std::string> args);

// Whether "--media-diagnostics" is one of the arguments: encoder errors of a broadcast then name
// the size and frame rate they were opened for.
bool has_media_diagnostics(std::span<const std::string> args);

// What the normal start is given.
struct NormalStart {
  std::string page_script;
  bool media_diagnostics = false;
};

struct StartHooks {
  std::function<int(std::span<const std::string>)> update_helper;
  std::function<int(NormalStart)> normal_start;
  // The platform's part: reads the run-time settings of the environment (called first, before any
  // thread starts) and probes this machine's hardware report for the diagnostics mode.
  std::function<void()> read_settings;
  std::function<Json()> hardware_report;
};

// The process entry: chooses the start mode and runs it; returns the process exit code. The normal
// start formats the page script, assembles the built-in configuration on a thread with an 8 MiB
// stack (exit code 101 when that fails) and hands over to `hooks.normal_start`.
int app_main(std::span<const std::string> args, const StartHooks& hooks);

}  // namespace kilu::desktop
