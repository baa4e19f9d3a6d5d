// The messages to the overlay thread, its state snapshot, and the link through which other
// threads reach it: a bounded queue of eight commands, each followed by a wake-up of the thread,
// with an optional one-result reply channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
Json overlay_state_json(const OverlayState& state);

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
inline constexpr auto kOverlayReplyLimit = std::chrono::seconds(2);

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

  void send(OverlayCommand command) const;
  OverlayReply request(OverlayCommand command,
                       std::chrono::milliseconds limit =
                           std::chrono::duration_cast<std::chrono::milliseconds>(kOverlayReplyLimit)) const;
};

// The process-wide link, set once by the set-up step after a successful start. False when it
// was already set ("Sobreposição já iniciada").
bool set_overlay_link(OverlayLink link);

// Fire and forget through the process-wide link: dropped when the overlay is not running or its
// queue is full.
void send_overlay_command(OverlayCommand command);
// Queues the command with a reply channel and waits at most 2 s for the state:
// "Sobreposição indisponível", "Aguarde a sobreposição", "A sobreposição não respondeu".
OverlayReply request_overlay(OverlayCommand command);
OverlayReply configure_overlay(const Config& config);
OverlayReply set_overlay_room(const Room& room);

}  // namespace kilu::overlay
