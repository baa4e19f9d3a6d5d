// What the programs that drive the program's media session from JSON lines share (the end-to-end
// test's session tool, the screen-share benchmark's sender): the output lines, the main window's
// page events turned into lines, and the broadcast of the first monitor started and stopped as the
// media commands do.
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

// Starts the broadcast of the first monitor on the blocking pool, as the select command does, and
// makes it the current session.
inline Result<std::shared_ptr<media::MediaSession>> start_monitor_broadcast(
    media::MediaState& state, runtime::Runtime& runtime, capture::CaptureBackend& backend,
    std::shared_ptr<media::MediaEventSink> window, const media::Options& options) {
  auto monitors = backend.list_monitors();
  if (!monitors || monitors->empty()) return Error("no monitor on $DISPLAY");
  media::BroadcastStart start;
  start.main_window = std::move(window);
  start.session_id = media::next_media_id(state);
  start.target = {false, monitors->front().id};
  start.options = options;
  start.audio_exclusions = state.audio_exclusions;
  start.media_diagnostics = state.media_diagnostics;
  start.runtime = &runtime;
  const auto platform = media::system_broadcast_platform(backend);
  auto job = [&platform, start]() mutable {
    return media::start_broadcast_blocking(platform, std::move(start));
  };
  auto started = runtime::testing::run_on(runtime, runtime.run_blocking(std::move(job)));
  if (!started) return started.error();
  if (!*started) return started->error();
  std::shared_ptr<media::MediaSession> session = **started;
  if (auto current = state.current_session.lock()) **current = session;
  return session;
}

// The current session's orderly stop, as the stop command does.
inline boost::asio::awaitable<Status> stop_current(media::MediaState& state) {
  std::shared_ptr<media::MediaSession> session;
  if (auto slot = state.current_session.lock()) session = std::exchange(**slot, nullptr);
  if (session) co_await media::stop_media_session(std::move(session));
  co_return Status{};
}

}  // namespace kilu::session_lines
