// MediaState: the media side's process-wide state, created empty at start-up and kept by the
// application for the whole run: the audio-exclusion names (shared with the audio thread), at most
// one current MediaSession, at most one open pick, the id counter, and the WebRTC stack's one
// network thread.
//
// Locks: `current_session` and `pending_pick` are short-held blocking locks that report a broken
// state ("Captura indisponível", "Seletor indisponível"); no code holds two of them at once, nor
// one across a wait. The network thread is started on first use and joined when the state goes;
// every peer connection must be gone by then (the normal start keeps the state until after the
// runtime and its tasks are destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/pick.h"
#include "runtime/breakable_mutex.h"

namespace kilu::rtc {
class NetworkThread;
}

namespace kilu::media {

class MediaSession;

// Executable names (ASCII lower case) whose audio is never broadcast. Shared with the audio
// thread, which copies the set under the lock.
struct AudioExclusions {
  std::mutex mutex;
  std::set<std::string> names;
};

inline constexpr char kPickerUnavailable[] = "Seletor indisponível";
inline constexpr char kSessionEnded[] = "Transmissão encerrada";

class MediaState {
 public:
  explicit MediaState(bool media_diagnostics = false);
  MediaState(const MediaState&) = delete;
  MediaState& operator=(const MediaState&) = delete;
  ~MediaState();

  // The program runs with --media-diagnostics (read by the desktop's start-up): broadcasts pass it
  // to their encoder thread and send the diagnostics events.
  const bool media_diagnostics;
  std::shared_ptr<AudioExclusions> audio_exclusions = std::make_shared<AudioExclusions>();
  runtime::BreakableMutex<std::shared_ptr<MediaSession>> current_session;
  runtime::BreakableMutex<std::optional<PendingPick>> pending_pick;
  std::atomic<std::uint64_t> next_id{0};
  // Counts the resets of the media side (a new main page, the main window's close). A select
  // notes it when it takes its pick and installs the session it started only if no reset came
  // since; reset_media counts before it takes the current session out, and the select compares
  // under the `current_session` lock, so one of the two always stops that session.
  std::atomic<std::uint64_t> resets{0};

  // The WebRTC stack's network thread, started on first use; any thread.
  rtc::NetworkThread& network_thread();

  // Drops the current session and the open pick (at the end of the run, once the runtime has shut
  // down, so their destruction runs here).
  void release_media();

 private:
  std::mutex network_mutex_;
  std::unique_ptr<rtc::NetworkThread> network_;
};

// "native-" followed by the next number of the run, starting at 1.
std::string next_media_id(MediaState& state);

// The current session when its id equals `session_id` byte for byte and its end flag is not set;
// else "Transmissão encerrada" ("Captura indisponível" when the lock is broken).
Result<std::shared_ptr<MediaSession>> find_session(MediaState& state, std::string_view session_id);

// The exclusion-list rules: at most 24 names, each 4 to 128 bytes ending in ".exe" (lower case),
// without control characters, "/", ":" or "\".
bool validate_audio_exclusions(const std::vector<std::string>& names);

// A to Z lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace kilu::media
