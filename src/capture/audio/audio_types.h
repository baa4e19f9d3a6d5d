// The records of application audio: what a broadcast's audio thread captures (AudioScope), the
// processes it reasons about (ProcessEntry, ProcessTable) and the exclusion set it copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "capture/sentences.h"

namespace kilu::capture::audio {

// What the audio thread captures: nothing, the application of the captured window (its process
// id), or every application that plays audio.
struct AudioOff {
  bool operator==(const AudioOff&) const = default;
};
struct AudioWindow {
  std::uint32_t pid = 0;
  bool operator==(const AudioWindow&) const = default;
};
struct AudioAll {
  bool operator==(const AudioAll&) const = default;
};
using AudioScope = std::variant<AudioOff, AudioWindow, AudioAll>;

// One running process. `exe` is the executable's file name in ASCII lower case, in the form the
// exclusion rules use ("game.exe"); the platform layer normalises its names into that form.
struct ProcessEntry {
  std::string exe;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  bool operator==(const ProcessEntry&) const = default;
};

// Processes by id, built from one snapshot; a repeated id keeps the later entry.
using ProcessTable = std::map<std::uint32_t, ProcessEntry>;
ProcessTable make_process_table(const std::vector<ProcessEntry>& snapshot);

// Executable names in ASCII lower case whose audio is never broadcast.
using ExclusionSet = std::set<std::string>;

// Takes a copy of the shared exclusion set, holding its lock only for the copy; an error when the
// lock is unusable ("Preferências indisponíveis").
using ExclusionCopier = std::function<Result<ExclusionSet>()>;

}  // namespace kilu::capture::audio
