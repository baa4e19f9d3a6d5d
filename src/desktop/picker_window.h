// The source picker's window: the "capture" window on the local picker page, opened for an open
// pick and owned by the main window, and the media reset that the main window's page load and
// close request run.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "media/media_events.h"
#include "media/picker_sources.h"
#include "shell/shell.h"

namespace kilu::runtime {
class Runtime;
}

namespace kilu::desktop {

// The picker page's one address: the local capture.html, no query, no fragment.
std::string picker_page_url();

// Only the picker page itself may load in the picker window.
bool allow_picker_navigation(const std::string& url);

// "window.KILU_CAPTURE_OPTIONS=" + options + ";".
std::string picker_options_script(const Json& options);

// Main thread. Builds the picker window owned by `main_window`: "Seletor indisponível" (the main
// window has no native window), "Pasta indisponível", "Não foi possível abrir o seletor".
// Destroying the window cancels the pick open at that moment.
Result<shell::WindowHandle> open_picker_window(shell::AppHandle app, const shell::WindowHandle& main_window,
                                               const std::string& options_script);

// Takes out the current session and the open pick (answering it "cancelled"), closes the picker
// window and stops the session in the background. Main thread.
void reset_media(shell::AppHandle app, runtime::Runtime& runtime);

}  // namespace kilu::desktop
