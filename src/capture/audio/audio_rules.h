// The exclusion rules of application audio and the choice of the process trees to capture. Pure
// functions over a process table; every ancestry walk ends where the next id is missing from the
// table or repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "capture/audio/audio_types.h"

namespace kilu::capture::audio {

// The most process trees captured at once.
inline constexpr std::size_t kMaxAudioTargets = 48;

// Exactly "discord.exe", "discordptb.exe", "discordcanary.exe" and "discorddevelopment.exe".
bool is_builtin_excluded_app(std::string_view lowered_exe);

// Built in, or a member of the set.
bool is_excluded_exe(std::string_view lowered_exe, const ExclusionSet& exclusions);

// pid or one of its ancestors has an excluded executable.
bool is_excluded_process(std::uint32_t pid, const ProcessTable& table, const ExclusionSet& exclusions);

// pid is ancestor or lies below it (pid itself counts when it is in the table).
bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& table);

// Some process with an excluded executable lies in pid's tree (pid itself included).
bool has_excluded_descendant(std::uint32_t pid, const ProcessTable& table, const ExclusionSet& exclusions);

// The roots of the candidates' applications: an excluded candidate is dropped; the others climb
// through parents of the same executable name; a root whose tree holds an excluded process is
// dropped.
std::set<std::uint32_t> collect_app_roots(const std::set<std::uint32_t>& candidates,
                                          const ProcessTable& table, const ExclusionSet& exclusions);

// The process trees to capture: the roots that lie under no other root. At most kMaxAudioTargets;
// beyond that the trees already captured (`open`) are kept first, then the lowest ids, and the
// rest are left out (their number goes to `left_out` when given).
std::set<std::uint32_t> choose_audio_targets(const std::set<std::uint32_t>& candidates,
                                             const ProcessTable& table, const ExclusionSet& exclusions,
                                             const std::set<std::uint32_t>& open = {},
                                             std::size_t* left_out = nullptr);

}  // namespace kilu::capture::audio
