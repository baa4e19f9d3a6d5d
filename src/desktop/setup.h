// The set-up step: run once on the main thread when the event loop is ready. It loads the audio
// exclusions, starts the overlay with its start handshake, and builds the main window with its page
// script and hooks.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace kilu::desktop {

Status setup_app(shell::AppHandle app, const std::string& page_script);

// Asks for rounded window corners. X11 has no such window attribute, so this leaves the corners as
// the window manager draws them; it never fails.
void round_window_corners(const shell::WindowHandle& window);

// The main window's hooks.
void on_main_page_load(shell::AppHandle app, shell::PageLoad kind);
void on_main_window_event(shell::AppHandle app, const shell::WindowEvent& event);

// The overlay's start handshake: `thread_main` runs on a thread named "kilu-overlay" and must
// call `reply` once (success or a sentence). Waits at most `limit`; returns the outcome sentence
// on failure. Every failure leaves the program without an overlay.
using OverlayReply = std::function<void(Status)>;
Status start_overlay(std::function<void(OverlayReply)> thread_main,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kilu::desktop
