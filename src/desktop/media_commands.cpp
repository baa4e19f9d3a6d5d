// The media rows: the pick with its picker window and the picker page's commands, the broadcast's
// start and stop, and the peer and quality commands that drive the running broadcast's peers.
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "capture/picker/picker_linux.h"
#include "desktop/commands.h"
#include "desktop/media_page_events.h"
#include "desktop/picker_window.h"
#include "desktop/sentences.h"
#include "media/broadcast_platform.h"
#include "media/broadcast_start.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "media/peer_commands.h"
#include "media/peer_senders.h"
#include "media/picker_sources.h"
#include "rtc/nice_agent.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace kilu::desktop {
namespace {

using G = CommandGuard;

Result<std::shared_ptr<media::MediaSession>> start_picked_broadcast(const CommandCall& call,
                                                                    const media::PendingPick& pick,
                                                                    const media::CaptureSource& source,
                                                                    const media::Options& options,
                                                                    const std::string& session_id) {
  auto& state = call.app.state<media::MediaState>();
  media::BroadcastStart start;
  start.main_window = pick.main_window;
  start.session_id = session_id;
  start.target = source.target;
  start.options = options;
  start.audio_exclusions = state.audio_exclusions();
  start.media_diagnostics = state.media_diagnostics();
  start.runtime = &call.env.runtime;
  start.timer_resolution = state.timer_resolution();
  capture::CaptureBackend* backend = state.broadcast_backend();
  if (backend == nullptr) return Error(media::sentences::kNoEncoder);
  return media::start_broadcast_blocking(media::system_broadcast_platform(*backend), std::move(start));
}

CommandAnswer null_or_error(const Status& status) {
  if (!status) return status.error();
  return Json(nullptr);
}

boost::asio::awaitable<CommandAnswer> desktop_media_answer(CommandCall call, std::string session,
                                                           std::string peer, std::string sdp,
                                                           std::vector<media::IceServer> ice_servers,
                                                           std::optional<bool> preview) {
  auto& state = call.app.state<media::MediaState>();
  media::PeerNetwork network{state.network_thread(), call.env.runtime.executor()};
  auto answer = co_await media::media_answer(state, window_media_events(call.window), session, peer, sdp,
                                             ice_servers, preview.value_or(false), std::move(network),
                                             media::peer_senders_starter(call.env.runtime));
  if (!answer) co_return answer.error();
  co_return Json(media::answer_result_json(*answer));
}

boost::asio::awaitable<CommandAnswer> desktop_media_candidate(CommandCall call, std::string session,
                                                              std::string peer, rtc::IceCandidate candidate) {
  co_return null_or_error(
      co_await media::media_candidate(call.app.state<media::MediaState>(), session, peer, candidate));
}

boost::asio::awaitable<CommandAnswer> desktop_media_close_peer(CommandCall call, std::string session,
                                                               std::string peer) {
  co_return null_or_error(co_await media::media_close_peer(call.app.state<media::MediaState>(),
                                                           window_media_events(call.window), session, peer));
}

boost::asio::awaitable<CommandAnswer> desktop_media_stats(CommandCall call, std::string session,
                                                          std::string peer) {
  auto stats = co_await media::collect_peer_stats(call.app.state<media::MediaState>(), session, peer);
  if (!stats) co_return stats.error();
  co_return Json(*stats);
}

boost::asio::awaitable<CommandAnswer> desktop_media_visibility(CommandCall call, std::string session,
                                                               bool visible) {
  // A minimised state that cannot be read counts as not minimised.
  const auto minimised = call.window.is_minimized();
  co_return null_or_error(co_await media::media_visibility(call.app.state<media::MediaState>(), session,
                                                           visible, minimised && *minimised));
}

boost::asio::awaitable<CommandAnswer> desktop_media_quality(CommandCall call, std::string session,
                                                            media::Options options) {
  co_return null_or_error(media::media_quality(call.app.state<media::MediaState>(), session, options));
}

boost::asio::awaitable<CommandAnswer> desktop_media_pick(CommandCall call, media::Options options) {
  auto& media = call.app.state<media::MediaState>();
  if (Status valid = media::validate_options(options); !valid) co_return valid.error();
  const std::string script = picker_options_script(media::options_json(options));

  auto [sender, receiver] = runtime::oneshot<Result<media::PickResult>>();
  if (Status begun = media.begin_pick({std::move(sender), options, window_media_events(call.window), {}});
      !begun) {
    co_return begun.error();
  }

  // The window is built on the main thread; this task waits for the outcome.
  auto [opened_sender, opened_receiver] = runtime::oneshot<Status>();
  auto opened_slot = std::make_shared<runtime::OneShotSender<Status>>(std::move(opened_sender));
  call.app.run_on_main([app = call.app, main = call.window, script, opened_slot] {
    auto window = open_picker_window(app, main, script);
    opened_slot->send(window ? ok_status() : Status(window.error()));
  });
  auto opened = co_await opened_receiver.receive();
  if (!opened || !*opened) {
    (void)media.take_pick();  // dropped unanswered
    co_return opened ? opened->error() : Error(media::sentences::kPickerOpenFailed);
  }

  auto answer = co_await receiver.receive();
  if (!answer) co_return Error(media::sentences::kPickClosed);
  if (!*answer) co_return answer->error();
  co_return media::pick_result_json(answer->value());
}

void close_picker(const shell::WindowHandle& window) {
  (void)window.close();
}

boost::asio::awaitable<CommandAnswer> desktop_media_select(CommandCall call, std::string source_id,
                                                           bool audio) {
  auto& media = call.app.state<media::MediaState>();

  if (source_id == "cancel") {
    auto pick = media.take_pick();
    if (!pick) co_return pick.error();
    if (*pick) (*pick)->reply.send(Error(media::kPickCancelled));
    close_picker(call.window);
    co_return Json(nullptr);
  }

  auto chosen = media.take_chosen_pick(source_id);
  if (!chosen) co_return chosen.error();
  media::PendingPick& pick = chosen->pick;
  const media::CaptureSource& source = chosen->source;

  const std::string session_id = media.next_media_id();
  media::Options options = pick.requested_options;
  options.audio = audio;
  auto start = [&call, &pick, &source, &options, &session_id] {
    return start_picked_broadcast(call, pick, source, options, session_id);
  };
  auto started = co_await call.env.runtime.run_blocking(std::move(start));
  if (!started) {
    pick.reply.send(Error(media::sentences::kStartFailed));
    close_picker(call.window);
    co_return Json(nullptr);
  }
  if (!*started) {
    pick.reply.send(started->error());
    close_picker(call.window);
    co_return Json(nullptr);
  }
  std::shared_ptr<media::MediaSession> session = std::move(started->value());

  media::PickResult result{session->session_id(), session->has_audio(), source.display_name,
                           session->video_codecs()};
  // The pick's reply goes unanswered when the lock is broken.
  auto made_current = co_await media.make_current(session, chosen->resets);
  if (!made_current) co_return made_current.error();
  if (!*made_current) {
    // The media side was reset while this session started (the page that asked is gone): the
    // session has been stopped, and the pick ends as a reset ends an open one.
    pick.reply.send(Error(media::kPickCancelled));
    close_picker(call.window);
    co_return Json(nullptr);
  }
  if (!pick.reply.send(std::move(result))) co_await media::stop_media_session(session);
  close_picker(call.window);
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandAnswer> desktop_media_stop(CommandCall call, std::string session_id) {
  co_return null_or_error(co_await call.app.state<media::MediaState>().stop_current(std::move(session_id)));
}

boost::asio::awaitable<CommandAnswer> desktop_media_thumbnail(CommandCall call, std::string source_id) {
  // Two thumbnails at once; a third request gets null at once.
  auto& media = call.app.state<media::MediaState>();
  auto permit = media.take_thumbnail_permit();
  if (!permit) co_return Json(nullptr);
  auto target = media.pick_source_target(source_id);
  if (!target) co_return target.error();
  auto grab = [target = *target] { return capture::grab_platform_thumbnail(target); };
  auto image = co_await call.env.runtime.run_blocking(std::move(grab));
  if (!image) co_return Error(media::sentences::kPreviewUnavailable);
  if (!*image) co_return Json(nullptr);
  co_return Json(**image);
}

boost::asio::awaitable<CommandAnswer> desktop_media_audio_apps(CommandCall call) {
  auto exclusions = call.app.state<media::MediaState>().audio_exclusions();
  auto list_apps = [exclusions] {
    capture::audio::ExclusionCopier copier = [exclusions]() -> Result<capture::audio::ExclusionSet> {
      return exclusions->copy();
    };
    return capture::audio::list_audio_apps_blocking(capture::linux_audio_app_sources(std::move(copier)));
  };
  auto listed = co_await call.env.runtime.run_blocking(std::move(list_apps));
  if (!listed) co_return Error(media::sentences::kAudioUnavailable);
  if (!*listed) co_return listed->error();
  Json list = Json::array();
  for (const auto& app : listed->value()) list.push_back(capture::audio::to_json(app));
  co_return list;
}

CommandAnswer desktop_media_sources(const CommandCall& call) {
  return media::list_picker_sources(call.app.state<media::MediaState>(), media::linux_picker_platform());
}

CommandAnswer desktop_media_picker_window(const CommandCall& call, const std::string& action) {
  Status done;
  if (action == "close") {
    done = call.window.close();
  } else if (action == "drag") {
    done = call.window.start_dragging();
  } else {
    return Error(sentences::kInvalidAction);
  }
  if (!done) return Error(media::sentences::kWindowUnavailable);
  return Json(nullptr);
}

}  // namespace

Status register_media_commands(CommandRegistry& registry) {
  using arg::string;
  const std::vector<CommandRow> rows = {
      async_row("desktop_media_pick", G::main, desktop_media_pick,
                arg::record("options", &media::read_options)),
      async_row("desktop_media_answer", G::main, desktop_media_answer, string("session"), string("peer"),
                string("sdp"), arg::record("iceServers", &media::read_ice_servers),
                arg::optional_boolean("preview")),
      async_row("desktop_media_candidate", G::main, desktop_media_candidate, string("session"),
                string("peer"), arg::record("candidate", &media::read_ice_candidate)),
      async_row("desktop_media_close_peer", G::main, desktop_media_close_peer, string("session"),
                string("peer")),
      async_row("desktop_media_stats", G::main, desktop_media_stats, string("session"), string("peer")),
      async_row("desktop_media_visibility", G::main, desktop_media_visibility, string("session"),
                arg::boolean("visible")),
      async_row("desktop_media_quality", G::main, desktop_media_quality, string("session"),
                arg::record("options", &media::read_options)),
      async_row("desktop_media_stop", G::main, desktop_media_stop, string("session")),
      sync_row("desktop_media_sources", G::picker, desktop_media_sources),
      async_row("desktop_media_thumbnail", G::picker, desktop_media_thumbnail, string("source"))
          .with_unanswered(media::sentences::kPreviewUnavailable),
      async_row("desktop_media_audio_apps", G::picker, desktop_media_audio_apps)
          .with_unanswered(media::sentences::kAudioUnavailable),
      async_row("desktop_media_select", G::picker, desktop_media_select, string("source"),
                arg::boolean("audio")),
      sync_row("desktop_media_picker_window", G::picker, desktop_media_picker_window, string("action")),
  };
  for (const auto& row : rows) KILU_TRY(registry.add(row));
  return ok_status();
}

}  // namespace kilu::desktop
