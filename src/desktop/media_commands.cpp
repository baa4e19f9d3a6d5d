// The media rows. Until media sessions and the source picker join the program, each of them
// decodes its arguments, applies its guard and answers with one sentence.
#include "desktop/commands.h"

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

}  // namespace

Status register_media_commands(CommandRegistry& registry) {
  using arg::string;
  const std::vector<CommandRow> rows = {
      {"desktop_media_pick", K::async, G::main, {arg::object("options")}, unavailable_task},
      {"desktop_media_answer",
       K::async,
       G::main,
       {string("session"), string("peer"), string("sdp"), arg::array("iceServers"),
        arg::optional_boolean("preview")},
       unavailable_task},
      {"desktop_media_candidate",
       K::async,
       G::main,
       {string("session"), string("peer"), arg::object("candidate")},
       unavailable_task},
      {"desktop_media_close_peer", K::async, G::main, {string("session"), string("peer")}, unavailable_task},
      {"desktop_media_stats", K::async, G::main, {string("session"), string("peer")}, unavailable_task},
      {"desktop_media_visibility",
       K::async,
       G::main,
       {string("session"), arg::boolean("visible")},
       unavailable_task},
      {"desktop_media_quality",
       K::async,
       G::main,
       {string("session"), arg::object("options")},
       unavailable_task},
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
