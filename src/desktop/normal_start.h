// The normal start: builds the application on the webview shell and runs its event loop.
#pragma once

#include <string>

#include "base/result.h"
#include "desktop/startup.h"
#include "shell/shell.h"

namespace kilu::desktop {

// The shell's configuration: identity, the local asset origin with its page policy, and the
// permission check of the built-in grants.
shell::Config shell_config();

// Whether the webview's platform has a usable display (the X server of DISPLAY).
Status check_display();

// Takes the formatted page script and the media switches; returns the process exit code (the event loop's, or
// 101 when the commands, the display or the application are unusable, after "Não foi possível iniciar o KILU
// Vazaz: " and the reason on standard error).
int run_normal_start(NormalStart start);

}  // namespace kilu::desktop
