// What the updater needs of the operating system: its own path, starting and watching processes,
// and replacing an executable while keeping a backup.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kilu::update {

// The running executable's absolute path.
Result<std::filesystem::path> current_executable_path();

struct EnvironmentChange {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> remove;
};

// Starts `program` with `arguments` (argv[0] is the program's path) and the current environment
// changed by `change`, directly (no shell), without inherited descriptors beyond 0-2, except
// `handed` (when not negative), which the child receives as descriptor 3.
Result<pid_t> start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                            const EnvironmentChange& change, int handed = -1);

// Whether a child started above has ended (reaping it); nullopt when that cannot be told.
std::optional<bool> child_has_exited(pid_t child);

// Ends a child that still runs and waits for it; errors are ignored.
void kill_child(pid_t child);

// True when some process runs `executable` (its /proc/PID/exe is that file).
bool executable_in_use(const std::filesystem::path& executable);

// Replaces `replaced` by `replacement`, keeping the old file as `backup`: fails while a process
// runs `replaced`; every rename is followed by a flush of the folder. The error is the system's.
// The name `replaced` exists at every instant, so a kill at any point leaves an executable there.
Status replace_file(const std::filesystem::path& replaced, const std::filesystem::path& replacement,
                    const std::filesystem::path& backup);

// The same swap with the backup written as a flushed copy of `replaced` (at most 128 MiB) instead
// of a second name and without the in-use check; replace_file falls back to it where a hard link
// is refused.
Status replace_file_by_copy(const std::filesystem::path& replaced, const std::filesystem::path& replacement,
                            const std::filesystem::path& backup);

}  // namespace kilu::update
