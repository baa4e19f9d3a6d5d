// The command rows of each subsystem, and the parts of the shell's own commands that need no
// window (the update start-up flag, the audio-exclusion file).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/command_registry.h"
#include "media/media_state.h"

namespace kilu::runtime {
class Runtime;
}

namespace kilu::desktop {

// The rows of each subsystem. register_program_commands adds all 23.
Status register_shell_commands(CommandRegistry& registry);    // state, window, material, open_web,
                                                              // hardware
Status register_overlay_commands(CommandRegistry& registry);  // overlay, overlay_frame
Status register_update_commands(CommandRegistry& registry);   // update_check, update_install
Status register_media_commands(CommandRegistry& registry);    // the other media commands
Status register_program_commands(CommandRegistry& registry);

// The update start-up step, started once per run by the first desktop_state call whose data
// folder is known: `finisher` runs with native_dir/"Updates" on the runtime's blocking pool. When
// the runtime refuses the task (it is stopping) the step is not taken, so a later call tries again.
// The normal start owns it and lends it to the commands; any thread.
using UpdateFinisher = std::function<void(const std::filesystem::path& update_dir)>;
class UpdateStartStep {
 public:
  void start_once(runtime::Runtime& runtime, const std::filesystem::path& native_dir,
                  UpdateFinisher finisher);
  bool started() const { return started_.load(); }

 private:
  std::atomic<bool> started_{false};
};

// desktop_media_audio_exclude after its guard: checks the list, writes audio-exclusions.json in
// `data_dir` and swaps the exclusion set.
Status save_audio_exclusions(const std::vector<std::string>& names, media::MediaState& media,
                             const Result<std::filesystem::path>& data_dir);

// Loads audio-exclusions.json at start-up: a regular file of at most 8192 bytes, without a
// byte-order mark, holding a JSON array of strings that passes the list rules; anything else
// leaves the set empty.
void load_audio_exclusions(media::MediaState& media, const Result<std::filesystem::path>& data_dir);

}  // namespace kilu::desktop
