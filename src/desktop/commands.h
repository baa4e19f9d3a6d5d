// The bodies of the shell's own commands, and the one place where the commands of the subsystems
// that have not joined yet answer with a sentence of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desktop/desktop_state.h"
#include "desktop/navigation.h"
#include "media/media_state.h"
#include "shell/shell.h"

namespace kilu::desktop {

// Decodes the call's arguments, runs the command's guard and body, and answers the call.
void run_command(shell::AppHandle app, shell::InvokeCall& call);

// The update start-up step, started once per process by the first desktop_state call whose data
// folder is known. `start` runs the step on a thread of its own and may fail; the flag is then
// cleared so that a later call tries again.
using UpdateFinisher = std::function<void(const std::filesystem::path& update_dir)>;
void start_update_finisher_once(const std::filesystem::path& native_dir, const UpdateFinisher& finisher);
bool update_finisher_started();

Result<DesktopState> desktop_state(const shell::WindowHandle& window);
Status desktop_window(const shell::WindowHandle& window, const std::string& action);
bool desktop_material(const shell::WindowHandle& window, bool aero);
Status desktop_open_web(const shell::WindowHandle& window, const std::string& url,
                        BrowserLauncher& browser = system_browser());
Result<Json> desktop_hardware(const shell::WindowHandle& window);

// Checks the list, writes audio-exclusions.json in `data_dir` and swaps the exclusion set.
Status desktop_media_audio_exclude(const shell::WindowHandle& window, const std::vector<std::string>& names,
                                   media::MediaState& media, const Result<std::filesystem::path>& data_dir);
// The same rules for the guard-free part, so that it can be tested without a window.
Status save_audio_exclusions(const std::vector<std::string>& names, media::MediaState& media,
                             const Result<std::filesystem::path>& data_dir);

// Loads audio-exclusions.json at start-up: a regular file of at most 8192 bytes holding a JSON
// array of strings that passes the list rules; anything else leaves the set empty.
void load_audio_exclusions(media::MediaState& media, const Result<std::filesystem::path>& data_dir);

}  // namespace kilu::desktop
