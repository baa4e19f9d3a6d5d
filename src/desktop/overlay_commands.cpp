// The overlay's rows: desktop_overlay (its dispatch by action), a task that awaits the overlay
// thread's answer for at most 2 s without holding the main thread or a worker, and
// desktop_overlay_frame, which hands a pinned-screen frame to it without waiting. Both reach the
// thread through the application's OverlayClient; an application without one has no overlay.
#include "desktop/commands.h"
#include "desktop/sentences.h"
#include "overlay/commands.h"
#include "overlay/records.h"
#include "overlay/sentences.h"

namespace kilu::desktop {
namespace {

using G = CommandGuard;

CommandAnswer state_answer(const overlay::OverlayReply& reply) {
  if (!reply) return reply.error();
  return overlay::overlay_state_json(*reply);
}

// The config of an action other than "configure" and the room of an action other than "room" are
// decoded (and so checked) and then ignored.
boost::asio::awaitable<CommandAnswer> desktop_overlay(CommandCall call, std::string action,
                                                      std::optional<overlay::Config> config,
                                                      std::optional<overlay::Room> room) {
  const overlay::OverlayClient unlinked;
  const overlay::OverlayClient* found = call.app.try_state<overlay::OverlayClient>();
  const overlay::OverlayClient& client = found != nullptr ? *found : unlinked;
  std::optional<overlay::OverlayCommand> plain;
  if (action == "read") plain.emplace(overlay::OverlayCommand{overlay::command::Read{}, std::nullopt});
  if (action == "edit") plain.emplace(overlay::OverlayCommand{overlay::command::Edit{}, std::nullopt});
  if (action == "reset-positions") {
    plain.emplace(overlay::OverlayCommand{overlay::command::ResetPositions{}, std::nullopt});
  }
  if (plain) co_return state_answer(co_await client.request(std::move(*plain)));
  if (action == "configure") {
    if (!config) co_return Error(overlay::sentence::kConfigMissing);
    co_return state_answer(co_await client.configure(std::move(*config)));
  }
  if (action == "room") {
    if (!room) co_return Error(overlay::sentence::kRoomMissing);
    co_return state_answer(co_await client.set_room(std::move(*room)));
  }
  co_return Error(sentences::kInvalidAction);
}

// Accepted even when the overlay is not running or its queue is full: the frame is then lost.
CommandAnswer desktop_overlay_frame(const CommandCall& call, const std::string& source, std::uint32_t width,
                                    std::uint32_t height, const std::string& rgba) {
  auto frame = overlay::check_overlay_frame(source, width, height, rgba);
  if (!frame) return frame.error();
  if (const auto* client = call.app.try_state<overlay::OverlayClient>()) {
    client->send({overlay::command::Frame{source, std::move(*frame)}, std::nullopt});
  }
  return Json(nullptr);
}

}  // namespace

Status register_overlay_commands(CommandRegistry& registry) {
  // A task that never ran or was cancelled (the program is ending) had no answer from the overlay.
  KILU_TRY(registry.add(async_row("desktop_overlay", G::main, desktop_overlay, arg::string("action"),
                                  arg::optional_record("config", &overlay::read_config),
                                  arg::optional_record("room", &overlay::read_room))
                            .with_unanswered(overlay::sentence::kNoAnswer)));
  return registry.add(sync_row("desktop_overlay_frame", G::main, desktop_overlay_frame, arg::string("source"),
                               arg::u32("width"), arg::u32("height"), arg::string("rgba")));
}

}  // namespace kilu::desktop
