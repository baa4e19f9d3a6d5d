// The picker's list of audio applications with their exclusion state: applications that play
// now, the names on the exclusion list, the applications that own a shown top-level window, and
// Discord, which is always excluded.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "capture/audio/audio_types.h"

namespace kilu::capture::audio {

struct AudioApp {
  std::string id;    // lower-case executable name, "discord.exe"
  std::string name;  // "Discord" for the built-in exclusions, else id without its trailing ".exe"s
  bool excluded = false;
  bool automatic = false;  // one of the built-in exclusions
  bool operator==(const AudioApp&) const = default;
};

// {"id","name","excluded","automatic"} in that order.
Json to_json(const AudioApp& app);

AudioApp next_audio_app(const std::string& name, const ExclusionSet& exclusions);

// One entry per distinct name: the executables of `snapshot` whose id plays audio, the exclusion
// set, the window owners' executables and "discord.exe"; built-in ones first, then by name byte by
// byte.
std::vector<AudioApp> build_audio_apps(const std::vector<ProcessEntry>& snapshot,
                                       const std::set<std::uint32_t>& playing, const ExclusionSet& exclusions,
                                       const std::vector<std::string>& window_exe_names);

// Where the list's parts come from; each is called once per listing, on the calling thread.
struct AudioAppSources {
  std::function<Result<std::vector<ProcessEntry>>()> snapshot;
  std::function<Result<std::set<std::uint32_t>>()> playing;
  ExclusionCopier exclusions;
  // The normalised executable names of the processes that own a shown top-level window, the
  // program's own process left out. Failures leave windows out.
  std::function<std::vector<std::string>()> window_exe_names;
};

// The list, or the text of the first source that failed. The exclusion set is copied at once, so
// its lock is never held while the list is built.
Result<std::vector<AudioApp>> list_audio_apps_blocking(const AudioAppSources& sources);

}  // namespace kilu::capture::audio
