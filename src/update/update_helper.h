// The update helper (a copy of the executable started with --apply-update) and the start-up step
// that confirms a just-applied update or cleans up after one. The helper talks to the new or
// restored version only through files in the update folder and two environment variables.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "update/update_settings.h"

namespace kilu::update {

// Runs the helper mode over the program's arguments (without argv[0]) and returns the process's
// exit code: 0 after a confirmed update or a completed roll-back, 1 after a failure, whose
// sentence is then in last-error.txt beside the helper.
int run_update_helper(const std::vector<std::string>& arguments, const UpdateSettings& settings);

// True when any argument asks for the helper mode.
bool wants_update_helper(const std::vector<std::string>& arguments);

// The start-up step, run once per process on a thread of its own: in a new version it writes the
// confirmation and removes the leftovers; in a restored old version it removes the helper. Every
// failure inside is silent.
void finish_pending_update(const std::filesystem::path& update_dir, const UpdateSettings& settings);

}  // namespace kilu::update
