// The media rows: the pick with its picker window and the picker page's commands, the broadcast's
// start and stop, and the peer and quality commands that drive the running broadcast's peers.
#include <boost/asio/use_awaitable.hpp>

#include "desktop/commands.h"
#include "desktop/data_dirs.h"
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

// Success becomes JSON null, the answer of every command here that returns no value.
CommandAnswer null_or_error(const Status& status) {
  if (!status) return status.error();
  return Json(nullptr);
}

// What the picker's commands ask of the system: this desktop's picker platform, its exclusion list
// kept in the program's data folder.
media::PickerPlatform picker_platform(media::MediaState& media) {
  // Starts from the Linux picker platform and replaces only exclude_audio. The data folder is
  // looked up again from the process environment on every save. The closure captures the media
  // state by reference, so the platform must not outlive that state.
  media::PickerPlatform platform = media::linux_picker_platform();
  platform.exclude_audio = [&media](const std::vector<std::string>& names) {
    return save_audio_exclusions(names, media, app_local_data_dir(process_environment()));
  };
  return platform;
}

boost::asio::awaitable<CommandAnswer> desktop_media_answer(CommandCall call, std::string session,
                                                           std::string peer, std::string sdp,
                                                           std::vector<media::IceServer> ice_servers,
                                                           std::optional<bool> preview) {
  auto& state = call.app.state<media::MediaState>();
  // Peer work uses the media state's network thread and the runtime's executor.
  media::PeerNetwork network{state.network_thread(), call.env.runtime.executor()};
  auto answer = co_await media::media_answer(state, window_media_events(call.window), session, peer, sdp,
                                             ice_servers, preview.value_or(false), std::move(network),
                                             media::peer_senders_starter(call.env.runtime));
  if (!answer) co_return answer.error();
  co_return Json(media::to_json(*answer));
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
  // media_quality is not awaited; its status is converted directly.
  co_return null_or_error(media::media_quality(call.app.state<media::MediaState>(), session, options));
}

boost::asio::awaitable<CommandAnswer> desktop_media_pick(CommandCall call, media::Options options) {
  auto& media = call.app.state<media::MediaState>();
  // Options are validated before a pick begins, so invalid options leave no pick open.
  if (Status valid = media::validate_options(options); !valid) co_return valid.error();
  const std::string script = picker_options_script(media::to_json(options));

  // The sender goes to the pick. Whatever resolves the pick sends its result, and the receiver
  // awaited below delivers it.
  auto [sender, receiver] = runtime::oneshot<Result<media::PickResult>>();
  if (Status begun = media.begin_pick({std::move(sender), options, window_media_events(call.window), {}});
      !begun) {
    co_return begun.error();
  }

  // The window is built on the main thread; this task waits for the outcome.
  auto [opened_sender, opened_receiver] = runtime::oneshot<Status>();
  // The sender is moved into a shared pointer that the main-thread closure captures by copy.
  auto opened_slot = std::make_shared<runtime::OneShotSender<Status>>(std::move(opened_sender));
  // Opens the picker next to the calling window with the options script, then reports success or
  // the window error back to this task.
  call.app.run_on_main([app = call.app, main = call.window, script, opened_slot] {
    auto window = open_picker_window(app, main, script);
    opened_slot->send(window ? ok_status() : Status(window.error()));
  });
  auto opened = co_await opened_receiver.receive();
  // When no status arrives, or the window failed to open, the pick is taken back so that none
  // stays open. The answer is the window's error, or the open-failed sentence when no status
  // arrived.
  if (!opened || !*opened) {
    (void)media.take_pick();  // dropped unanswered
    co_return opened ? opened->error() : Error(media::sentences::kPickerOpenFailed);
  }

  auto answer = co_await receiver.receive();
  // Receiving nothing means the pick's sender went away without sending, and the call answers
  // pick-closed. Otherwise it answers the pick's own error or its result.
  if (!answer) co_return Error(media::sentences::kPickClosed);
  if (!*answer) co_return answer->error();
  co_return media::to_json(answer->value());
}

// The result of close is ignored.
void close_picker(const shell::WindowHandle& window) {
  (void)window.close();
}

// "cancel" answers the open pick "cancelled"; a source starts its broadcast. Once the pick has its
// answer the picker window closes; a failure leaves it open.
boost::asio::awaitable<CommandAnswer> desktop_media_select(CommandCall call, std::string source_id,
                                                           bool audio) {
  auto& media = call.app.state<media::MediaState>();
  // "cancel" is a reserved source id; any other id starts a broadcast.
  if (source_id == "cancel") {
    if (auto cancelled = media.cancel_pick(); !cancelled) co_return cancelled.error();
  } else {
    auto platform = media::system_broadcast_platform();
    Status selected = co_await media::start_chosen_broadcast(media, std::move(platform), call.env.runtime,
                                                             std::move(source_id), audio);
    if (!selected) co_return selected.error();
  }
  // Reached only after cancel or start succeeded; the early returns above leave the picker open.
  close_picker(call.window);
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandAnswer> desktop_media_stop(CommandCall call, std::string session_id) {
  co_return null_or_error(co_await call.app.state<media::MediaState>().stop_current(std::move(session_id)));
}

boost::asio::awaitable<CommandAnswer> desktop_media_thumbnail(CommandCall call, std::string source_id) {
  // Two thumbnails at once; a third request gets null at once.
  auto& media = call.app.state<media::MediaState>();
  // The permit is held in a local until this coroutine ends.
  auto permit = media.take_thumbnail_permit();
  if (!permit) co_return Json(nullptr);
  // The source id is resolved before any blocking work; an unknown id answers with the lookup's
  // error.
  auto target = media.pick_source_target(source_id);
  if (!target) co_return target.error();
  // The job captures copies of the thumbnail function and of the target, so the blocking thread
  // never touches the media state.
  auto grab = [thumbnail = picker_platform(media).thumbnail, target = *target] { return thumbnail(target); };
  auto image = co_await call.env.runtime.run_blocking(std::move(grab));
  // An empty outer value gives the preview-unavailable error; an empty inner value, meaning no
  // image, answers null.
  if (!image) co_return Error(media::sentences::kPreviewUnavailable);
  if (!*image) co_return Json(nullptr);
  co_return Json(**image);
}

boost::asio::awaitable<CommandAnswer> desktop_media_audio_apps(CommandCall call) {
  auto& media = call.app.state<media::MediaState>();
  // The lister receives a callback that copies the current exclusion set each time it is called.
  auto list_apps = [audio_apps = picker_platform(media).audio_apps, exclusions = media.audio_exclusions()] {
    return audio_apps([exclusions]() -> Result<capture::audio::ExclusionSet> { return exclusions->copy(); });
  };
  auto listed = co_await call.env.runtime.run_blocking(std::move(list_apps));
  // As with thumbnails, an empty outer value gives the audio-unavailable error, and an inner error
  // is passed through.
  if (!listed) co_return Error(media::sentences::kAudioUnavailable);
  if (!*listed) co_return listed->error();
  Json list = Json::array();
  for (const auto& app : listed->value()) list.push_back(capture::audio::to_json(app));
  co_return list;
}

// A synchronous row: the listing runs on the main thread while the call is dispatched.
CommandAnswer desktop_media_sources(const CommandCall& call) {
  auto& media = call.app.state<media::MediaState>();
  return media::list_picker_sources(media, picker_platform(media));
}

CommandAnswer desktop_media_audio_exclude(const CommandCall& call,
                                          const std::vector<std::string>& applications) {
  return null_or_error(picker_platform(call.app.state<media::MediaState>()).exclude_audio(applications));
}

CommandAnswer desktop_media_picker_window(const CommandCall& call, const std::string& action) {
  Status done;
  // Only "close" and "drag" are accepted; any other action is invalid.
  if (action == "close") {
    done = call.window.close();
  } else if (action == "drag") {
    done = call.window.start_dragging();
  } else {
    return Error(sentences::kInvalidAction);
  }
  // A failure of either action is reported as the window-unavailable sentence, and the original
  // error is dropped.
  if (!done) return Error(media::sentences::kWindowUnavailable);
  return Json(nullptr);
}

}  // namespace

// Each row names its command, its guard, its body and one decoder per body argument, in parameter
// order. The 8 main-guarded rows match the main window's media commands, and the 6 picker rows
// match picker_commands(). with_unanswered makes a task that ends without an answer reject with
// that sentence.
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
      sync_row("desktop_media_audio_exclude", G::picker, desktop_media_audio_exclude,
               arg::strings("applications")),
      async_row("desktop_media_select", G::picker, desktop_media_select, string("source"),
                arg::boolean("audio")),
      sync_row("desktop_media_picker_window", G::picker, desktop_media_picker_window, string("action")),
  };
  // Stops at the first row the registry refuses and returns its error; rows added before it stay
  // registered.
  for (const auto& row : rows) KILU_TRY(registry.add(row));
  return ok_status();
}

}  // namespace kilu::desktop
