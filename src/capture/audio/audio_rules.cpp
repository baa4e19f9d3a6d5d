/*
 * Decides which process trees to capture from one process table. walk_up climbs parent links for
 * the exclusion and ancestry tests, collect_app_roots turns candidate processes into application
 * roots, and choose_audio_targets keeps the outermost roots within kMaxAudioTargets. Every
 * function reads only its arguments.
 */
#include "capture/audio/audio_rules.h"

#include <array>
#include <string_view>
#include <vector>

namespace kilu::capture::audio {

ProcessTable make_process_table(const std::vector<ProcessEntry>& snapshot) {
  ProcessTable table;
  // insert_or_assign lets the later of two entries with the same pid win.
  for (const auto& entry : snapshot) table.insert_or_assign(entry.pid, entry);
  return table;
}

bool is_builtin_excluded_app(std::string_view lowered_exe) {
  static constexpr std::array<std::string_view, 4> kBuiltIn = {"discord.exe", "discordptb.exe",
                                                               "discordcanary.exe", "discorddevelopment.exe"};
  for (auto name : kBuiltIn) {
    if (lowered_exe == name) return true;
  }
  return false;
}

bool is_excluded_exe(std::string_view lowered_exe, const ExclusionSet& exclusions) {
  return is_builtin_excluded_app(lowered_exe) || exclusions.contains(std::string(lowered_exe));
}

namespace {

// Calls visit(entry) for pid and each ancestor in turn until it returns true (then true) or the
// walk ends (then false).
template <class Visit>
bool walk_up(std::uint32_t pid, const ProcessTable& table, Visit visit) {
  // The seen set ends the walk on a parent loop, such as a pid listed as its own parent.
  std::set<std::uint32_t> seen;
  for (;;) {
    auto it = table.find(pid);
    if (it == table.end() || !seen.insert(pid).second) return false;
    if (visit(it->second)) return true;
    pid = it->second.parent_pid;
  }
}

}  // namespace

bool is_excluded_process(std::uint32_t pid, const ProcessTable& table, const ExclusionSet& exclusions) {
  return walk_up(pid, table, [&](const ProcessEntry& e) { return is_excluded_exe(e.exe, exclusions); });
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& table) {
  return walk_up(pid, table, [&](const ProcessEntry& e) { return e.pid == ancestor; });
}

bool has_excluded_descendant(std::uint32_t pid, const ProcessTable& table, const ExclusionSet& exclusions) {
  // Scans the whole table and walks each excluded entry's ancestry, so the cost grows with table
  // size times tree depth.
  for (const auto& [id, entry] : table) {
    if (is_excluded_exe(entry.exe, exclusions) && descends_from(id, pid, table)) return true;
  }
  return false;
}

std::set<std::uint32_t> collect_app_roots(const std::set<std::uint32_t>& candidates,
                                          const ProcessTable& table, const ExclusionSet& exclusions) {
  std::set<std::uint32_t> roots;
  for (auto candidate : candidates) {
    // A candidate that is excluded itself, or sits under an excluded ancestor, never yields a
    // root.
    if (!table.contains(candidate) || is_excluded_process(candidate, table, exclusions)) continue;
    std::uint32_t current = candidate;
    std::set<std::uint32_t> visited;
    for (;;) {
      auto it = table.find(current);
      if (it == table.end() || !visited.insert(current).second) break;
      auto parent = table.find(it->second.parent_pid);
      // Climbing stops at the first parent with another executable name: a game.exe under two
      // game.exe ancestors and a launcher.exe climbs to the topmost game.exe.
      if (parent == table.end() || parent->second.exe != it->second.exe) break;
      current = parent->first;
    }
    // The test runs from the climbed root, so an excluded process anywhere below it drops the
    // whole application.
    if (!has_excluded_descendant(current, table, exclusions)) roots.insert(current);
  }
  return roots;
}

std::set<std::uint32_t> choose_audio_targets(const std::set<std::uint32_t>& candidates,
                                             const ProcessTable& table, const ExclusionSet& exclusions,
                                             const std::set<std::uint32_t>& open, std::size_t* left_out) {
  const auto roots = collect_app_roots(candidates, table, exclusions);
  std::vector<std::uint32_t> outer;
  for (auto root : roots) {
    bool nested = false;
    for (auto other : roots) {
      // A root lying under another root is already covered by that outer tree.
      if (other != root && descends_from(root, other, table)) {
        nested = true;
        break;
      }
    }
    if (!nested) outer.push_back(root);
  }
  std::set<std::uint32_t> targets;
  for (auto id : outer) {
    // The first pass keeps trees that are already open, so a rebuild does not swap out running
    // captures; the second pass fills the remaining room in ascending id order, because outer
    // follows the set's order.
    if (targets.size() < kMaxAudioTargets && open.contains(id)) targets.insert(id);
  }
  for (auto id : outer) {
    if (targets.size() < kMaxAudioTargets) targets.insert(id);
  }
  // Example: 50 outer roots with 2 of them open give 48 targets, and 2 is reported as left out.
  if (left_out) *left_out = outer.size() - targets.size();
  return targets;
}

}  // namespace kilu::capture::audio
