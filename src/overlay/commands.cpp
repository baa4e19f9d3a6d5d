/*
 * Carries commands from any thread to the overlay thread. A command is pushed into the shared
 * bounded queue, and only then is the eventfd wake posted so the thread's poll returns. A request
 * also puts a one-shot sender in the command and awaits the matching receiver, racing a timer.
 * OverlayClient guards its single link with a mutex and copies it out before each use, so no lock
 * is held while queueing or awaiting. OverlayState is written to JSON through a field table.
 */
#include "overlay/commands.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/record.h"
#include "overlay/sentences.h"
#include "runtime/ready.h"

namespace kilu::overlay {
namespace {

// The snapshot's fields in the order they are written; keyed entries give their JSON name
// explicitly.
const std::array<Field<OverlayState>, 11> kOverlayState{{
    KILU_WRITTEN_FIELD(OverlayState, config),
    KILU_WRITTEN_FIELD(OverlayState, editing),
    KILU_WRITTEN_FIELD(OverlayState, visible),
    KILU_WRITTEN_FIELD_KEYED(OverlayState, "gameDetected", game_detected),
    KILU_WRITTEN_FIELD_KEYED(OverlayState, "previewActive", preview_active),
    KILU_WRITTEN_FIELD(OverlayState, draws),
    KILU_WRITTEN_FIELD_KEYED(OverlayState, "hotkeyReady", hotkey_ready),
    KILU_WRITTEN_FIELD(OverlayState, sources),
    KILU_WRITTEN_FIELD_KEYED(OverlayState, "inputCaptured", input_captured),
    KILU_WRITTEN_FIELD_KEYED(OverlayState, "clickThrough", click_through),
    KILU_WRITTEN_FIELD_KEYED(OverlayState, "captureExcluded", capture_excluded),
}};

}  // namespace

Json to_json(const OverlayState& state) {
  return write_fields(kOverlayState, state);
}

// Non-blocking, so a post on a saturated counter and a clear on an empty one return at once; if
// eventfd fails, fd_ is invalid and both calls do nothing.
OverlayWake::OverlayWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void OverlayWake::post() const {
  if (!fd_.valid()) return;
  // eventfd adds the written 8-byte value to its counter, so several posts before a clear still
  // make one readable event.
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void OverlayWake::clear() const {
  if (!fd_.valid()) return;
  // One read returns the whole counter and resets it to zero, however many posts came before it.
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

void OverlayLink::send(OverlayCommand command) const {
  if (!queue || !wake) return;
  // A fire-and-forget command never carries a reply channel, even when the caller set one.
  command.reply.reset();
  // The wake is posted only after a successful push; a refused command is dropped without telling
  // the caller.
  if (queue->try_send(std::move(command)) != runtime::TrySend::sent) return;
  wake->post();
}

namespace {

// The first of the answer and the timer; the other wait is cancelled. A late answer finds the
// receiver gone and is dropped.
boost::asio::awaitable<OverlayReply> await_reply(runtime::OneShotReceiver<OverlayReply> receiver,
                                                 std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Races the receive against the timer; the index of the result says which one finished first.
  auto first = co_await (receiver.receive() || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() != 0) co_return Error(sentences::kNoAnswer);
  auto answer = std::get<0>(std::move(first));
  // An empty answer is reported the same way as a timeout.
  if (!answer) co_return Error(sentences::kNoAnswer);
  co_return std::move(*answer);
}

}  // namespace

boost::asio::awaitable<OverlayReply> OverlayLink::request(OverlayCommand command,
                                                          std::chrono::milliseconds limit) const {
  // Failures before queueing return an already-completed awaitable, so the caller awaits in every
  // case.
  if (!queue || !wake) return runtime::ready<OverlayReply>(Error(sentences::kUnavailable));
  auto [sender, receiver] = runtime::oneshot<OverlayReply>();
  // The sender travels inside the command; the receiver stays with this wait.
  command.reply.emplace(std::move(sender));
  if (queue->try_send(std::move(command)) != runtime::TrySend::sent)
    return runtime::ready<OverlayReply>(Error(sentences::kQueueFull));
  wake->post();
  return await_reply(std::move(receiver), limit);
}

bool OverlayClient::connect(OverlayLink link) {
  std::lock_guard lock(mutex_);
  // The first link wins; a second connect leaves it unchanged.
  if (link_) return false;
  link_ = std::move(link);
  return true;
}

std::optional<OverlayLink> OverlayClient::link() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers use the link after the lock is released.
  return link_;
}

void OverlayClient::send(OverlayCommand command) const {
  if (auto current = link()) current->send(std::move(command));
}

boost::asio::awaitable<OverlayReply> OverlayClient::request(OverlayCommand command,
                                                            std::chrono::milliseconds limit) const {
  const auto current = link();
  if (!current) return runtime::ready<OverlayReply>(Error(sentences::kUnavailable));
  return current->request(std::move(command), limit);
}

boost::asio::awaitable<OverlayReply> OverlayClient::configure(Config config) const {
  // Validation runs on the calling thread before anything is queued.
  if (Status valid = validate_overlay_config(config); !valid)
    return runtime::ready<OverlayReply>(valid.error());
  return request({command::Configure{std::move(config)}, std::nullopt});
}

boost::asio::awaitable<OverlayReply> OverlayClient::set_room(Room room) const {
  if (Status valid = check_overlay_room(room); !valid) return runtime::ready<OverlayReply>(valid.error());
  return request({command::SetRoom{std::move(room)}, std::nullopt});
}

}  // namespace kilu::overlay
