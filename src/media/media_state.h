// MediaState: the media side's process-wide state, created empty at start-up and kept by the
// application for the whole run: the audio-exclusion names (shared with the audio thread), at most
// one current MediaSession, at most one open pick, the id counter, and the WebRTC stack's one
// network thread. Every command that touches the pick or the current session goes through the
// verbs below, so that a pick is taken, a session made current and a current session stopped in
// one way only.
//
// Locks: the current session and the open pick are behind short-held blocking locks that report a
// broken state ("Captura indisponível", "Seletor indisponível"); no code holds two of them at once,
// nor one across a wait. The network thread is started on first use and joined when the state
// goes; every peer connection must be gone by then (the normal start keeps the state until after
// the runtime and its tasks are destroyed). Every method may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "media/pick.h"
#include "media/sentences.h"
#include "media/timer_resolution.h"
#include "runtime/breakable_mutex.h"

namespace kilu::rtc {
class NetworkThread;
}

namespace kilu::media {

class MediaSession;

// Executable names (ASCII lower case) whose audio is never broadcast. Shared with the audio
// threads and the audio-app listing, which work on copies.
class AudioExclusions {
 public:
  void replace(std::set<std::string> names) {
    std::lock_guard lock(mutex_);
    names_.swap(names);
  }
  std::set<std::string> copy() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

// A pick taken out of the state for the source the picker chose.
struct ChosenPick {
  PendingPick pick;
  CaptureSource source;
  std::uint64_t resets = 0;  // the resets counted when it was taken
};

// What the media state needs of the platform: the program's start makes it with
// system_media_platform() (broadcast_platform.h), tests with fakes or nothing.
struct MediaPlatform {
  TimerResolution::Platform timer_resolution;
  // Makes the capture backend of the broadcasts, at the first broadcast; unset: none.
  std::function<std::unique_ptr<capture::CaptureBackend>()> make_capture_backend;
};

// One of the two thumbnails that may be made at once; handed back when it goes.
class ThumbnailPermit {
 public:
  ThumbnailPermit(ThumbnailPermit&& other) noexcept = default;
  ThumbnailPermit& operator=(ThumbnailPermit&&) = delete;
  ~ThumbnailPermit() {
    if (free_) free_->fetch_add(1);
  }

 private:
  friend class MediaState;
  explicit ThumbnailPermit(std::shared_ptr<std::atomic<int>> free) : free_(std::move(free)) {}
  std::shared_ptr<std::atomic<int>> free_;  // null once moved from
};

// The open pick's source table, as a listing replaces it.
using SourceTable = std::map<std::string, CaptureSource>;

class MediaState {
 public:
  explicit MediaState(bool media_diagnostics = false, MediaPlatform platform = {});
  MediaState(const MediaState&) = delete;
  MediaState& operator=(const MediaState&) = delete;
  ~MediaState();

  // The program runs with --media-diagnostics (read by the desktop's start-up): broadcasts pass it
  // to their encoder thread and send the diagnostics events.
  bool media_diagnostics() const { return media_diagnostics_; }

  // ---- the audio exclusions ----
  // The shared set the audio threads copy.
  std::shared_ptr<AudioExclusions> audio_exclusions() const { return audio_exclusions_; }
  void set_audio_exclusions(std::set<std::string> names);
  std::set<std::string> audio_exclusion_names() const;

  // "native-" followed by the next number of the run, starting at 1.
  std::string next_media_id();

  // ---- what the broadcasts and the picker use of the platform ----
  // The capture backend of the broadcasts, made at the first call and kept for the run (a running
  // capture may still use it after its start); null when the platform has none.
  capture::CaptureBackend* broadcast_backend();
  // The guard every broadcast record holds.
  const std::shared_ptr<TimerResolution>& timer_resolution() const { return timer_resolution_; }
  // One of the two thumbnails at once; nothing while both are out.
  std::optional<ThumbnailPermit> take_thumbnail_permit();

  // ---- the open pick ----
  // Opens `pick`: "Seletor indisponível" when the lock is broken, "O seletor já está aberto" when
  // one is open already.
  Status begin_pick(PendingPick pick);
  // Takes the open pick out: nothing when none is open, "Seletor indisponível" when the lock is
  // broken.
  Result<std::optional<PendingPick>> take_pick();
  // Takes the open pick out and answers it with "cancelled": true, or false when none was open.
  // "Seletor indisponível" when the lock is broken.
  Result<bool> cancel_pick();
  // Takes the open pick out for its source `source_id`, noting the resets counted so far:
  // "Seletor indisponível", "Seletor encerrado" (none open), "Escolha uma tela ou janela" (no
  // such source; the pick stays open).
  Result<ChosenPick> take_chosen_pick(std::string_view source_id);
  // What the open pick's source `source_id` captures: "Seletor indisponível", "Janela
  // indisponível" (no pick open, or no such source).
  Result<capture::CaptureTarget> pick_source_target(std::string_view source_id);
  // Empties the open pick's source table and lets `fill` list into it, under the pick's lock:
  // "Seletor indisponível", "Seletor encerrado" (none open), or what `fill` answers.
  Result<Json> fill_pick_sources(const std::function<Result<Json>(SourceTable& table)>& fill);

  // ---- the current session ----
  // The current session when its id equals `session_id` byte for byte and it has not ended; else
  // "Transmissão encerrada" ("Captura indisponível" when the lock is broken).
  Result<std::shared_ptr<MediaSession>> find_session(std::string_view session_id);
  // How many resets the media side has seen (a new main page, the main window's close).
  std::uint64_t reset_count() const { return resets_.load(); }
  // Makes `session` the current one, stopping the one it replaces, unless the media side was reset
  // since `resets_seen` (reset_count() when its pick was taken): then it is stopped instead and
  // the answer is false. "Captura indisponível" when the lock is broken (`session` is then
  // dropped, which stops it).
  boost::asio::awaitable<Result<bool>> make_current(std::shared_ptr<MediaSession> session,
                                                    std::uint64_t resets_seen);
  // Stops the current session when its id is `session_id`; any other id stops nothing.
  // "Captura indisponível" when the lock is broken.
  boost::asio::awaitable<Status> stop_current(std::string session_id);
  // The reset: counts it and takes the open pick out in one step under the pick's lock, then takes
  // the current session out, answers the pick "cancelled" and returns the taken session's stop for
  // the caller to run. A select whose pick was taken before that step sees the count changed when
  // it installs its session and stops it itself; after that step there is no pick to take.
  boost::asio::awaitable<void> reset();

  // The WebRTC stack's network thread, started on first use.
  rtc::NetworkThread& network_thread();

  // Drops the current session and the open pick (at the end of the run, once the runtime has shut
  // down, so their destruction runs here).
  void release_media();

 private:
  // Under the pick's lock, `use(pick, source)` with the open pick and its source `source_id`:
  // "Seletor indisponível" when the lock is broken, `closed` when no pick is open, `missing` when
  // it has no such source.
  template <class Use>
  Result<std::invoke_result_t<Use, std::optional<PendingPick>&, const CaptureSource&>> with_pick_source(
      std::string_view source_id, const char* closed, const char* missing, Use use);

  const bool media_diagnostics_;
  std::function<std::unique_ptr<capture::CaptureBackend>()> make_capture_backend_;
  std::mutex backend_mutex_;
  std::unique_ptr<capture::CaptureBackend> backend_;  // guarded by backend_mutex_; never replaced
  const std::shared_ptr<TimerResolution> timer_resolution_;
  const std::shared_ptr<std::atomic<int>> free_thumbnails_ = std::make_shared<std::atomic<int>>(2);
  const std::shared_ptr<AudioExclusions> audio_exclusions_ = std::make_shared<AudioExclusions>();
  runtime::BreakableMutex<std::shared_ptr<MediaSession>> current_session_;
  runtime::BreakableMutex<std::optional<PendingPick>> pending_pick_;
  std::atomic<std::uint64_t> next_id_{0};
  // A select notes the count when it takes its pick and installs the session it started only if
  // no reset came since. The count changes only under the pick's lock, in the same step as the
  // reset takes the pick, and the select reads it under that lock as it takes the pick: so a
  // select either has no pick to take or holds the count from before the reset. The reset counts
  // before it takes the current session out, and make_current compares under the current
  // session's lock, so one of the two always stops that session.
  std::atomic<std::uint64_t> resets_{0};
  std::mutex network_mutex_;
  std::unique_ptr<rtc::NetworkThread> network_;
};

// The exclusion-list rules: at most 24 names, each 4 to 128 bytes ending in ".exe" (lower case),
// without control characters, "/", ":" or "\".
bool validate_audio_exclusions(const std::vector<std::string>& names);

}  // namespace kilu::media
