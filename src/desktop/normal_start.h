// The normal start: builds the application on the webview shell and runs its event loop.
#pragma once

#include <string>

namespace kilu::desktop {

// Takes the formatted page script; returns the process exit code (the event loop's, or 101 when
// the application cannot be built).
int run_normal_start(std::string page_script);

}  // namespace kilu::desktop
