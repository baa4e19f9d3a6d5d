// What the programs that drive the program's media session from JSON lines share (the end-to-end
// test's session tool, the screen-share benchmark's sender): the output lines, the main window's
// page events turned into lines, and the broadcast of a monitor or a window picked and selected as
// the media commands do.
//
// Lines are written whole, one at a time, from any thread. start_broadcast waits on the calling
// thread, which must not be one of the runtime's.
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
#include "runtime/oneshot.h"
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

// Opens a pick of `source` for `window` and selects it through the select's verb, on the runtime:
// the started broadcast is the current session. Its stop is MediaState::stop_current, as the stop
// command's.
inline Result<std::shared_ptr<media::MediaSession>> start_broadcast(
    media::MediaState& state, runtime::Runtime& runtime, std::shared_ptr<media::MediaEventSink> window,
    const media::Options& options, media::CaptureSource source) {
  const std::string source_id = state.next_media_id();
  auto [reply, answer] = runtime::oneshot<Result<media::PickResult>>();
  media::SourceTable sources{{source_id, std::move(source)}};
  KILU_TRY(state.begin_pick({std::move(reply), options, std::move(window), std::move(sources)}));
  auto platform = media::system_broadcast_platform();
  const Status selected = runtime::testing::run_on(
      runtime, media::start_chosen_broadcast(state, std::move(platform), runtime, source_id, options.audio));
  if (!selected) return selected.error();
  auto picked = answer.try_receive();
  if (!picked) return Error(media::sentences::kPickClosed);
  if (!*picked) return picked->error();
  return state.find_session(picked->value().session);
}

// start_broadcast of the first monitor of the media state's capture backend.
inline Result<std::shared_ptr<media::MediaSession>> start_monitor_broadcast(
    media::MediaState& state, runtime::Runtime& runtime, std::shared_ptr<media::MediaEventSink> window,
    const media::Options& options) {
  capture::CaptureBackend* backend = state.broadcast_backend();
  if (backend == nullptr) return Error(media::sentences::kNoEncoder);
  auto monitors = backend->list_monitors();
  if (!monitors || monitors->empty()) return Error("no monitor on $DISPLAY");
  return start_broadcast(state, runtime, std::move(window), options,
                         media::CaptureSource{{false, monitors->front().id}, "Tela 1"});
}

}  // namespace kilu::session_lines
