// The media rows. The peer and quality commands drive the running broadcast's peers; the rows of
// the pick, the picker and the stop answer with one sentence until they join the program.
#include <boost/asio/use_awaitable.hpp>

#include "desktop/commands.h"
#include "desktop/media_page_events.h"
#include "media/media_state.h"
#include "media/peer_commands.h"
#include "media/peer_senders.h"
#include "rtc/nice_agent.h"
#include "runtime/runtime.h"

namespace kilu::desktop {
namespace {

using K = CommandKind;
using G = CommandGuard;

const char* const kMediaUnavailable = "Transmissão indisponível";

CommandAnswer unavailable(const CommandCall&) {
  return Error(kMediaUnavailable);
}

boost::asio::awaitable<CommandAnswer> unavailable_task(CommandCall) {
  co_return Error(kMediaUnavailable);
}

CommandAnswer null_or_error(const Status& status) {
  if (!status) return status.error();
  return Json(nullptr);
}

boost::asio::awaitable<CommandAnswer> desktop_media_answer(CommandCall call) {
  auto& state = call.app.state<media::MediaState>();
  const auto& args = call.args;
  media::PeerNetwork network{state.network_thread(), call.env.runtime.executor()};
  auto answer =
      co_await media::media_answer(state, window_media_events(call.window), args.get<std::string>("session"),
                                   args.get<std::string>("peer"), args.get<std::string>("sdp"),
                                   args.get<std::vector<media::IceServer>>("iceServers"),
                                   args.get<std::optional<bool>>("preview").value_or(false),
                                   std::move(network), media::peer_senders_starter(call.env.runtime));
  if (!answer) co_return answer.error();
  co_return Json(media::answer_result_json(*answer));
}

boost::asio::awaitable<CommandAnswer> desktop_media_candidate(CommandCall call) {
  co_return null_or_error(co_await media::media_candidate(
      call.app.state<media::MediaState>(), call.args.get<std::string>("session"),
      call.args.get<std::string>("peer"), call.args.get<rtc::IceCandidate>("candidate")));
}

boost::asio::awaitable<CommandAnswer> desktop_media_close_peer(CommandCall call) {
  co_return null_or_error(co_await media::media_close_peer(
      call.app.state<media::MediaState>(), window_media_events(call.window),
      call.args.get<std::string>("session"), call.args.get<std::string>("peer")));
}

boost::asio::awaitable<CommandAnswer> desktop_media_stats(CommandCall call) {
  auto stats = co_await media::collect_peer_stats(call.app.state<media::MediaState>(),
                                                  call.args.get<std::string>("session"),
                                                  call.args.get<std::string>("peer"));
  if (!stats) co_return stats.error();
  co_return Json(*stats);
}

boost::asio::awaitable<CommandAnswer> desktop_media_visibility(CommandCall call) {
  // A minimised state that cannot be read counts as not minimised.
  const auto minimised = call.window.is_minimized();
  co_return null_or_error(co_await media::media_visibility(
      call.app.state<media::MediaState>(), call.args.get<std::string>("session"),
      call.args.get<bool>("visible"), minimised && *minimised));
}

boost::asio::awaitable<CommandAnswer> desktop_media_quality(CommandCall call) {
  co_return null_or_error(media::media_quality(call.app.state<media::MediaState>(),
                                               call.args.get<std::string>("session"),
                                               call.args.get<media::Options>("options")));
}

}  // namespace

Status register_media_commands(CommandRegistry& registry) {
  using arg::string;
  const std::vector<CommandRow> rows = {
      {"desktop_media_pick", K::async, G::main, {arg::object("options")}, unavailable_task},
      {"desktop_media_answer",
       K::async,
       G::main,
       {string("session"), string("peer"), string("sdp"), arg::record("iceServers", &media::read_ice_servers),
        arg::optional_boolean("preview")},
       desktop_media_answer},
      {"desktop_media_candidate",
       K::async,
       G::main,
       {string("session"), string("peer"), arg::record("candidate", &media::read_ice_candidate)},
       desktop_media_candidate},
      {"desktop_media_close_peer",
       K::async,
       G::main,
       {string("session"), string("peer")},
       desktop_media_close_peer},
      {"desktop_media_stats", K::async, G::main, {string("session"), string("peer")}, desktop_media_stats},
      {"desktop_media_visibility",
       K::async,
       G::main,
       {string("session"), arg::boolean("visible")},
       desktop_media_visibility},
      {"desktop_media_quality",
       K::async,
       G::main,
       {string("session"), arg::record("options", &media::read_options)},
       desktop_media_quality},
      {"desktop_media_stop", K::async, G::main, {string("session")}, unavailable_task},
      {"desktop_media_sources", K::sync, G::picker, {}, unavailable},
      {"desktop_media_thumbnail", K::async, G::picker, {string("source")}, unavailable_task},
      {"desktop_media_audio_apps", K::async, G::picker, {}, unavailable_task},
      {"desktop_media_select",
       K::async,
       G::picker,
       {string("source"), arg::boolean("audio")},
       unavailable_task},
      {"desktop_media_picker_window", K::sync, G::picker, {string("action")}, unavailable},
  };
  for (const auto& row : rows) KILU_TRY(registry.add(row));
  return ok_status();
}

}  // namespace kilu::desktop
