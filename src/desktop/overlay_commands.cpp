// The overlay's rows: desktop_overlay (its dispatch by action), answered by the overlay thread
// within 2 s, and desktop_overlay_frame, which hands a pinned-screen frame to it without waiting.
#include "desktop/commands.h"
#include "overlay/commands.h"
#include "overlay/records.h"

namespace kilu::desktop {
namespace {

using G = CommandGuard;

CommandAnswer state_answer(const overlay::OverlayReply& reply) {
  if (!reply) return reply.error();
  return overlay::overlay_state_json(*reply);
}

// The config of an action other than "configure" and the room of an action other than "room" are
// decoded (and so checked) and then ignored.
CommandAnswer desktop_overlay(const CommandCall&, const std::string& action,
                              const std::optional<overlay::Config>& config,
                              const std::optional<overlay::Room>& room) {
  if (action == "read")
    return state_answer(overlay::request_overlay({overlay::command::Read{}, std::nullopt}));
  if (action == "edit")
    return state_answer(overlay::request_overlay({overlay::command::Edit{}, std::nullopt}));
  if (action == "reset-positions") {
    return state_answer(overlay::request_overlay({overlay::command::ResetPositions{}, std::nullopt}));
  }
  if (action == "configure") {
    if (!config) return Error("Configuração ausente");
    return state_answer(overlay::configure_overlay(*config));
  }
  if (action == "room") {
    if (!room) return Error("Sala ausente");
    return state_answer(overlay::set_overlay_room(*room));
  }
  return Error("Ação inválida");
}

// Accepted even when the overlay is not running or its queue is full: the frame is then lost.
CommandAnswer desktop_overlay_frame(const CommandCall&, const std::string& source, std::uint32_t width,
                                    std::uint32_t height, const std::string& rgba) {
  auto frame = overlay::check_overlay_frame(source, width, height, rgba);
  if (!frame) return frame.error();
  overlay::send_overlay_command({overlay::command::Frame{source, std::move(*frame)}, std::nullopt});
  return Json(nullptr);
}

}  // namespace

Status register_overlay_commands(CommandRegistry& registry) {
  KILU_TRY(registry.add(sync_row("desktop_overlay", G::main, desktop_overlay, arg::string("action"),
                                 arg::optional_record("config", &overlay::read_config),
                                 arg::optional_record("room", &overlay::read_room))));
  return registry.add(sync_row("desktop_overlay_frame", G::main, desktop_overlay_frame, arg::string("source"),
                               arg::u32("width"), arg::u32("height"), arg::string("rgba")));
}

}  // namespace kilu::desktop
