#include "overlay/commands.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

#include "overlay/sentences.h"

namespace kilu::overlay {
namespace {

// The process-wide link, written once.
struct LinkCell {
  std::mutex mutex;
  std::optional<OverlayLink> link;
};

LinkCell& link_cell() {
  static LinkCell cell;
  return cell;
}

std::optional<OverlayLink> current_link() {
  auto& cell = link_cell();
  std::lock_guard lock(cell.mutex);
  return cell.link;
}

Json sources_json(const std::vector<Source>& sources) {
  Json out = Json::array();
  for (const auto& source : sources) {
    Json item = Json::object();
    item["id"] = source.id;
    item["name"] = source.name;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Json overlay_state_json(const OverlayState& s) {
  Json out = Json::object();
  out["config"] = config_json(s.config);
  out["editing"] = s.editing;
  out["visible"] = s.visible;
  out["gameDetected"] = s.game_detected;
  out["previewActive"] = s.preview_active;
  out["draws"] = s.draws;
  out["hotkeyReady"] = s.hotkey_ready;
  out["sources"] = sources_json(s.sources);
  out["inputCaptured"] = s.input_captured;
  out["clickThrough"] = s.click_through;
  out["captureExcluded"] = s.capture_excluded;
  return out;
}

OverlayWake::OverlayWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void OverlayWake::post() const {
  if (!fd_.valid()) return;
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void OverlayWake::clear() const {
  if (!fd_.valid()) return;
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

void OverlayLink::send(OverlayCommand command) const {
  if (!queue || !wake) return;
  command.reply.reset();
  if (queue->try_send(std::move(command)) != runtime::TrySend::sent) return;
  wake->post();
}

OverlayReply OverlayLink::request(OverlayCommand command, std::chrono::milliseconds limit) const {
  if (!queue || !wake) return Error(sentence::kUnavailable);
  auto [sender, receiver] = runtime::oneshot<OverlayReply>();
  command.reply.emplace(std::move(sender));
  if (queue->try_send(std::move(command)) != runtime::TrySend::sent) return Error(sentence::kQueueFull);
  wake->post();
  auto answer = receiver.receive_until(std::chrono::steady_clock::now() + limit);
  if (!answer) return Error(sentence::kNoAnswer);
  return std::move(*answer);
}

bool set_overlay_link(OverlayLink link) {
  auto& cell = link_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.link) return false;
  cell.link = std::move(link);
  return true;
}

void send_overlay_command(OverlayCommand command) {
  if (auto link = current_link()) link->send(std::move(command));
}

OverlayReply request_overlay(OverlayCommand command) {
  auto link = current_link();
  if (!link) return Error(sentence::kUnavailable);
  return link->request(std::move(command));
}

OverlayReply configure_overlay(const Config& config) {
  if (Status valid = validate_overlay_config(config); !valid) return valid.error();
  return request_overlay({command::Configure{config}, std::nullopt});
}

OverlayReply set_overlay_room(const Room& room) {
  if (Status valid = check_overlay_room(room); !valid) return valid.error();
  return request_overlay({command::SetRoom{room}, std::nullopt});
}

}  // namespace kilu::overlay
