// Processes on Linux, from /proc. Executable names are normalised here, at the platform boundary,
// into the form the exclusion rules use (`normalise_exe_name`: "Game" becomes "game.exe").
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/exe_name.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "capture/audio/audio_backend.h"
#include "capture/audio/audio_types.h"

namespace kilu::capture::audio {

using ::kilu::normalise_exe_name;

// Every running process, or sentences::kProcessesUnavailable when /proc cannot be read.
Result<std::vector<ProcessEntry>> snapshot_processes();

// One process as /proc shows it now, or nullopt when it is gone.
std::optional<ProcessEntry> read_process(std::uint32_t pid);

// The normalised executable name of a process, or nullopt.
std::optional<std::string> process_exe_name(std::uint32_t pid);

// pid is ancestor or lies below it, by the parents /proc shows now.
bool process_descends_from(std::uint32_t pid, std::uint32_t ancestor);

// A process source that keeps what it read: trees() lists /proc's ids and reads only the
// processes it has not seen before and those of the given roots' trees (which may have run exec
// since), so the check at every 20 ms block stays cheap; snapshot() reads every process afresh.
class ProcProcessSource final : public ProcessSource {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override;
  Result<ProcessTable> trees(const std::set<std::uint32_t>& roots) override;

 private:
  ProcessTable known_;
};

// Watches one process for its exit (a pidfd): exited() answers without waiting.
class ProcessExitWatch {
 public:
  static Result<ProcessExitWatch> open(std::uint32_t pid);
  bool exited() const;
  int fd() const { return fd_.get(); }

 private:
  explicit ProcessExitWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kilu::capture::audio
