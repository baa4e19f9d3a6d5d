// The messages to the overlay thread, its state snapshot, and the link through which other
// threads reach it: a bounded queue of eight commands, each followed by a wake-up of the thread,
// with an optional one-result reply channel. The normal start owns the `OverlayClient` that
// holds the link and lends it to the commands and the main window's hooks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "overlay/records.h"
#include "runtime/bounded_queue.h"
#include "runtime/oneshot.h"

namespace kilu::overlay {

// The snapshot every request answers with and `kilu:overlay` carries.
struct OverlayState {
  Config config;
  bool editing = false;
  bool visible = false;
  bool game_detected = false;
  bool preview_active = false;
  std::uint64_t draws = 0;
  bool hotkey_ready = false;
  std::vector<Source> sources;
  bool input_captured = false;
  bool click_through = false;
  bool capture_excluded = false;
};
Json to_json(const OverlayState& state);

namespace command {
struct Read {};
struct Configure {
  Config config;
};
struct SetRoom {
  Room room;
};
struct Edit {};
struct ResetPositions {};
struct MainFocus {
  bool focused = false;
};
struct Frame {
  std::string source;
  PreviewFrame frame;
};
struct Quit {};
}  // namespace command

using OverlayReply = Result<OverlayState>;
using OverlayReplySender = runtime::OneShotSender<OverlayReply>;

struct OverlayCommand {
  std::variant<command::Read, command::Configure, command::SetRoom, command::Edit, command::ResetPositions,
               command::MainFocus, command::Frame, command::Quit>
      body;
  std::optional<OverlayReplySender> reply;
};

inline constexpr std::size_t kOverlayQueueCapacity = 8;
inline constexpr std::chrono::milliseconds kOverlayReplyLimit{2000};

using OverlayQueue = runtime::BoundedQueue<OverlayCommand>;

// The thread's wake-up: an event counter the thread polls beside its display connection. Any
// thread may post; a failure is ignored.
class OverlayWake {
 public:
  OverlayWake();
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void post() const;
  // Empties the counter (overlay thread).
  void clear() const;

 private:
  UniqueFd fd_;
};

// The sending side: the queue and the wake-up of the running thread.
struct OverlayLink {
  std::shared_ptr<OverlayQueue> queue;
  std::shared_ptr<const OverlayWake> wake;

  // Queues the command without its reply channel; dropped when the queue is full or closed.
  void send(OverlayCommand command) const;
  // Queues the command with a reply channel at once, in the caller's order, and gives the wait of
  // at most `limit` for the state, which suspends the task that awaits it and holds no thread:
  // sentences::kUnavailable (no queue), sentences::kQueueFull (full or closed), sentences::kNoAnswer
  // (no answer in time, or the thread dropped the command).
  boost::asio::awaitable<OverlayReply> request(OverlayCommand command,
                                               std::chrono::milliseconds limit = kOverlayReplyLimit) const;
};

// How the rest of the program reaches the overlay thread: empty until the set-up step connects it
// to the running thread, then that thread's link for the rest of the run. Without a link a send
// is dropped and a request answers sentences::kUnavailable. Any thread; a request is awaited by a
// task of the runtime.
class OverlayClient {
 public:
  OverlayClient() = default;
  OverlayClient(const OverlayClient&) = delete;
  OverlayClient& operator=(const OverlayClient&) = delete;

  // Sets the link once; false when one was already set (sentences::kAlreadyStarted).
  bool connect(OverlayLink link);

  // Fire and forget: dropped when the overlay is not running or its queue is full.
  void send(OverlayCommand command) const;
  // The command's state within `limit` (OverlayLink::request).
  boost::asio::awaitable<OverlayReply> request(OverlayCommand command,
                                               std::chrono::milliseconds limit = kOverlayReplyLimit) const;
  // The settings and the room are checked first: a refused record answers its sentence whether or
  // not the overlay runs.
  boost::asio::awaitable<OverlayReply> configure(Config config) const;
  boost::asio::awaitable<OverlayReply> set_room(Room room) const;

 private:
  std::optional<OverlayLink> link() const;

  mutable std::mutex mutex_;
  std::optional<OverlayLink> link_;
};

}  // namespace kilu::overlay
