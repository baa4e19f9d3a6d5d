// The body of the overlay thread "kilu-overlay": its own X11 connection, its four windows, the
// command queue's receiving end and the loop that serves them until `Quit` or a stop request.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/result.h"
#include "overlay/commands.h"
#include "overlay/engine.h"

namespace kilu::overlay {

struct OverlayThreadSetup {
  std::shared_ptr<OverlayQueue> commands;  // the thread closes it when it ends
  std::shared_ptr<const OverlayWake> wake;
  std::filesystem::path settings_path;  // overlay.json
  OverlayPage page;
};

// Runs on the overlay thread. `reply` is called once: success once the windows exist, the hot key
// is registered and the first foreground check is done, or sentences::kCannotCreate. Returns after
// `Quit`, a stop request or a lost display connection.
void overlay_thread_main(std::stop_token stop, const std::function<void(Status)>& reply,
                         OverlayThreadSetup setup);

}  // namespace kilu::overlay
