// The normal start: builds the application on the webview shell and runs its event loop.
#pragma once

#include <string>

#include "desktop/startup.h"
#include "shell/shell.h"

namespace kilu::desktop {

// The shell's configuration: identity, the local asset origin with its page policy, and the
// permission check of the built-in grants.
shell::Config shell_config();

// Takes the formatted page script and the media switches; returns the process exit code (the
// event loop's, or 101 when the application cannot be built).
int run_normal_start(NormalStart start);

}  // namespace kilu::desktop
