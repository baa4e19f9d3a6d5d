// What the programs that drive the program's media session from JSON lines share (the end-to-end
// test's session tool, the screen-share benchmark's sender): the output lines, the main window's
// page events turned into lines, and the broadcast of the first monitor started and made current
// as the media commands do.
//
// Lines are written whole, one at a time, from any thread. start_monitor_broadcast waits on the
// calling thread, which must not be one of the runtime's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "capture/capturer.h"
#include "media/broadcast_platform.h"
#include "media/broadcast_start.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"

namespace kilu::session_lines {

inline void emit_line(const Json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << dump_json(line) << std::endl;
}

// The main window's page events: session events as {"type":"event","event":…}, a peer's
// candidates and connection states as {"type":"candidate"|"state","id":peer,…}.
class EventLines final : public media::MediaEventSink {
 public:
  void session_event(const std::string& detail) override {
    if (auto j = parse_json(detail)) emit_line({{"type", "event"}, {"event", *j}});
  }
  void peer_event(const std::string& detail) override {
    auto j = parse_json(detail);
    if (!j || !j->is_object()) return;
    const std::string kind = j->value("kind", std::string());
    const std::string peer = j->value("peer", std::string());
    if (kind == "candidate")
      emit_line({{"type", "candidate"}, {"id", peer}, {"candidate", (*j)["candidate"]}});
    else if (kind == "connection")
      emit_line({{"type", "state"}, {"id", peer}, {"state", j->value("state", std::string())}});
  }
};

// Starts the broadcast of the first monitor on the blocking pool and makes it the current
// session, through the media verbs the select command calls. The current session's stop is
// MediaState::stop_current, as the stop command's.
inline Result<std::shared_ptr<media::MediaSession>> start_monitor_broadcast(
    media::MediaState& state, runtime::Runtime& runtime, capture::CaptureBackend& backend,
    std::shared_ptr<media::MediaEventSink> window, const media::Options& options) {
  auto monitors = backend.list_monitors();
  if (!monitors || monitors->empty()) return Error("no monitor on $DISPLAY");
  const std::uint64_t resets = state.reset_count();
  media::BroadcastStart start;
  start.main_window = std::move(window);
  start.session_id = state.next_media_id();
  start.target = {false, monitors->front().id};
  start.options = options;
  start.audio_exclusions = state.audio_exclusions();
  start.media_diagnostics = state.media_diagnostics();
  start.runtime = &runtime;
  start.timer_resolution = state.timer_resolution();
  const auto platform = media::system_broadcast_platform(backend);
  auto job = [&platform, start]() mutable {
    return media::start_broadcast_blocking(platform, std::move(start));
  };
  auto started = runtime::testing::run_on(runtime, runtime.run_blocking(std::move(job)));
  if (!started) return started.error();
  if (!*started) return started->error();
  std::shared_ptr<media::MediaSession> session = **started;
  auto current = runtime::testing::run_on(runtime, state.make_current(session, resets));
  if (!current) return current.error();
  if (!*current) return Error(media::sentences::kSessionEnded);
  return session;
}

}  // namespace kilu::session_lines
