/*
 * Builds the picker's list of audio applications. Candidate executable names are gathered into one
 * sorted, de-duplicated set, and each becomes an AudioApp through next_audio_app. The list is then
 * ordered with built-ins first. list_audio_apps_blocking first fetches these inputs from its
 * sources, in a fixed order.
 */
#include "capture/audio/audio_apps.h"

#include <algorithm>
#include <array>

#include "base/record.h"
#include "capture/audio/audio_rules.h"

namespace kilu::capture::audio {
namespace {

// These fields are only written, with their keys in this order.
const std::array<Field<AudioApp>, 4> kAudioApp{{
    KILU_WRITTEN_FIELD(AudioApp, id),
    KILU_WRITTEN_FIELD(AudioApp, name),
    KILU_WRITTEN_FIELD(AudioApp, excluded),
    KILU_WRITTEN_FIELD(AudioApp, automatic),
}};

}  // namespace

Json to_json(const AudioApp& app) {
  return write_fields(kAudioApp, app);
}

AudioApp next_audio_app(const std::string& name, const ExclusionSet& exclusions) {
  AudioApp app;
  app.automatic = is_builtin_excluded_app(name);
  app.id = name;
  if (app.automatic) {
    app.name = "Discord";
  } else {
    std::string_view shown = name;
    while (shown.ends_with(".exe")) shown.remove_suffix(4);
    app.name = std::string(shown);
  }
  // The exclusion lookup is by exact name, using the id as given.
  app.excluded = app.automatic || exclusions.contains(name);
  return app;
}

std::vector<AudioApp> build_audio_apps(const std::vector<ProcessEntry>& snapshot,
                                       const std::set<std::uint32_t>& playing, const ExclusionSet& exclusions,
                                       const std::vector<std::string>& window_exe_names) {
  std::set<std::string> candidates;
  for (const auto& entry : snapshot) {
    if (playing.contains(entry.pid)) candidates.insert(entry.exe);
  }
  candidates.insert(exclusions.begin(), exclusions.end());
  candidates.insert(window_exe_names.begin(), window_exe_names.end());
  candidates.insert("discord.exe");
  std::vector<AudioApp> apps;
  apps.reserve(candidates.size());
  for (const auto& name : candidates) apps.push_back(next_audio_app(name, exclusions));
  std::stable_sort(apps.begin(), apps.end(), [](const AudioApp& a, const AudioApp& b) {
    // Entries with the same name keep the set's id order, because the sort is stable.
    if (a.automatic != b.automatic) return a.automatic;
    return a.name < b.name;
  });
  return apps;
}

Result<std::vector<AudioApp>> list_audio_apps_blocking(const AudioAppSources& sources) {
  auto snapshot = sources.snapshot();
  if (!snapshot) return snapshot.error();
  auto playing = sources.playing();
  if (!playing) return playing.error();
  auto exclusions = sources.exclusions();
  // A failed exclusion copy is reported with the shared preferences sentence rather than a text of
  // its own.
  if (!exclusions) return Error(sentences::kPreferencesUnavailable);
  return build_audio_apps(*snapshot, *playing, *exclusions, sources.window_exe_names());
}

}  // namespace kilu::capture::audio
