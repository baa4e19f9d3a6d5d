// The set-up step: run once on the main thread when the event loop is ready. It loads the audio
// exclusions, starts the overlay with its start handshake, and builds the main window with its page
// script and hooks.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.h"
#include "shell/shell.h"

namespace kilu::runtime {
class Runtime;
}

namespace kilu::desktop {

class BrowserLauncher;
class MemoryTargetState;
class OverlayThread;

// Loads the exclusions, starts `overlay` (the set-up goes on without one) and builds the main
// window, whose navigation hooks hand addresses to `browser` and whose state changes ask `memory`
// for a level.
Status setup_app(shell::AppHandle app, const std::string& page_script, OverlayThread& overlay,
                 runtime::Runtime& runtime, BrowserLauncher& browser, MemoryTargetState& memory);

// Asks for rounded window corners. X11 has no such window attribute, so this leaves the corners as
// the window manager draws them; it never fails.
void round_window_corners(const shell::WindowHandle& window);

// The main window's hooks.
void on_main_page_load(shell::AppHandle app, shell::PageLoad kind, runtime::Runtime& runtime);
void on_main_window_event(shell::AppHandle app, const shell::WindowEvent& event, runtime::Runtime& runtime,
                          MemoryTargetState& memory);

// The overlay thread and its start handshake. The normal start owns it; the set-up step starts it;
// it is stopped (its stop token) and joined when the owner is destroyed, after the event loop.
using OverlayReply = std::function<void(Status)>;
class OverlayThread {
 public:
  // Runs until its stop token is raised or it has nothing more to do.
  using Main = std::function<void(std::stop_token, OverlayReply)>;

  OverlayThread() = default;
  OverlayThread(const OverlayThread&) = delete;
  OverlayThread& operator=(const OverlayThread&) = delete;
  ~OverlayThread() { stop(); }

  // Starts `main` on a thread named "kilu-overlay", which must call its reply once (success or a
  // sentence), and waits at most `limit` for that reply. Returns the outcome; every failure leaves
  // the program without an overlay (the thread, if any, still ends at stop()).
  Status start(Main main, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Raises the stop token and waits for the thread to end. Idempotent.
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace kilu::desktop
