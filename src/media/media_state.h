// MediaState: the media commands' process-wide state, created empty at start-up and kept by the
// application for the whole run. For now it holds the audio-exclusion set and the id counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kilu::media {

// Executable names (ASCII lower case) whose audio is never broadcast. Shared with the audio
// thread, which copies the set under the lock.
struct AudioExclusions {
  std::mutex mutex;
  std::set<std::string> names;
};

class MediaState {
 public:
  explicit MediaState(bool media_diagnostics = false) : media_diagnostics(media_diagnostics) {}

  // The program runs with --media-diagnostics (read by the desktop's start-up); broadcasts pass it
  // to their encoder thread.
  const bool media_diagnostics;
  std::shared_ptr<AudioExclusions> audio_exclusions = std::make_shared<AudioExclusions>();
  std::atomic<std::uint64_t> next_id{0};
};

// "native-" followed by the next number of the run, starting at 1.
std::string next_media_id(MediaState& state);

// The exclusion-list rules: at most 24 names, each 4 to 128 bytes ending in ".exe" (lower case),
// without control characters, "/", ":" or "\".
bool validate_audio_exclusions(const std::vector<std::string>& names);

// A to Z lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace kilu::media
