// The overlay's rows: desktop_overlay (its dispatch by action) and desktop_overlay_frame. Until
// the overlay thread joins the program, every request that would reach it answers that there is no
// overlay.
#include "desktop/commands.h"
#include "overlay/records.h"

namespace kilu::desktop {
namespace {

using K = CommandKind;
using G = CommandGuard;

const char* const kOverlayUnavailable = "Sobreposição indisponível";

// The config of an action other than "configure" and the room of an action other than "room" are
// decoded (and so checked) and then ignored.
CommandAnswer desktop_overlay(const CommandCall& call) {
  const auto& action = call.args.get<std::string>("action");
  const auto& config = call.args.get<std::optional<overlay::Config>>("config");
  const auto& room = call.args.get<std::optional<overlay::Room>>("room");
  if (action == "read" || action == "edit" || action == "reset-positions") return Error(kOverlayUnavailable);
  if (action == "configure") return Error(config ? kOverlayUnavailable : "Configuração ausente");
  if (action == "room") return Error(room ? kOverlayUnavailable : "Sala ausente");
  return Error("Ação inválida");
}

CommandAnswer desktop_overlay_frame(const CommandCall&) {
  return Error(kOverlayUnavailable);
}

}  // namespace

Status register_overlay_commands(CommandRegistry& registry) {
  KILU_TRY(registry.add({"desktop_overlay",
                         K::sync,
                         G::main,
                         {arg::string("action"), arg::optional_record("config", &overlay::read_config),
                          arg::optional_record("room", &overlay::read_room)},
                         desktop_overlay}));
  return registry.add({"desktop_overlay_frame",
                       K::sync,
                       G::main,
                       {arg::string("source"), arg::u32("width"), arg::u32("height"), arg::string("rgba")},
                       desktop_overlay_frame});
}

}  // namespace kilu::desktop
