// The overlay's rows: desktop_overlay (its dispatch by action), an ordered row that queues its
// command on the main thread and awaits the overlay thread's answer for at most 2 s in a task,
// holding neither the main thread nor a worker, and desktop_overlay_frame, which hands a
// pinned-screen frame to it without waiting. Both reach the thread through the application's OverlayClient;
// an application without one has no overlay.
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
  return overlay::to_json(*reply);
}

boost::asio::awaitable<CommandAnswer> await_state(boost::asio::awaitable<overlay::OverlayReply> reply) {
  co_return state_answer(co_await std::move(reply));
}

AnswerWait state_answer(boost::asio::awaitable<overlay::OverlayReply> reply) {
  return AnswerWait(await_state(std::move(reply)));
}

// An ordered body: the command reaches the overlay's queue here, on the main thread in the order
// of the calls, so the overlay applies the page's calls in their order; only the wait for its
// answer is the task's. The config of an action other than "configure" and the room of an action
// other than "room" are decoded (and so checked) and then ignored.
AnswerWait desktop_overlay(const CommandCall& call, std::string action, std::optional<overlay::Config> config,
                           std::optional<overlay::Room> room) {
  const overlay::OverlayClient unlinked;
  const overlay::OverlayClient* found = call.app.try_state<overlay::OverlayClient>();
  const overlay::OverlayClient& client = found != nullptr ? *found : unlinked;
  if (action == "read") return state_answer(client.request({overlay::command::Read{}, std::nullopt}));
  if (action == "edit") return state_answer(client.request({overlay::command::Edit{}, std::nullopt}));
  if (action == "reset-positions") {
    return state_answer(client.request({overlay::command::ResetPositions{}, std::nullopt}));
  }
  if (action == "configure") {
    if (!config) return AnswerWait(Error(overlay::sentences::kConfigMissing));
    return state_answer(client.configure(std::move(*config)));
  }
  if (action == "room") {
    if (!room) return AnswerWait(Error(overlay::sentences::kRoomMissing));
    return state_answer(client.set_room(std::move(*room)));
  }
  return AnswerWait(Error(sentences::kInvalidAction));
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
  KILU_TRY(registry.add(ordered_row("desktop_overlay", G::main, desktop_overlay, arg::string("action"),
                                    arg::optional_record("config", &overlay::read_config),
                                    arg::optional_record("room", &overlay::read_room))
                            .with_unanswered(overlay::sentences::kNoAnswer)));
  return registry.add(sync_row("desktop_overlay_frame", G::main, desktop_overlay_frame, arg::string("source"),
                               arg::u32("width"), arg::u32("height"), arg::string("rgba")));
}

}  // namespace kilu::desktop
