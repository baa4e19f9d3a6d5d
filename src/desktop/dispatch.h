// The command dispatcher: the one invoke handler of the program, over the rows of the command
// registry, and the two guards the rows name.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/command_registry.h"
#include "shell/shell.h"

namespace kilu::desktop {

// True when the call names a row of `registry` (the call is then answered, now or later by a
// task); false hands the call back to the shell. A synchronous row is decoded, guarded, run and
// answered at once on the calling (main) thread. An ordered row is decoded, guarded and its body run
// there too, in the order of the calls, and a task of the environment's runtime awaits the wait the
// body returned. An asynchronous row is decoded and guarded there, and its body, a coroutine, runs
// only as a task of the runtime, in no set order between calls. The task answers the call; a task
// that ends without an answer (never run because the runtime is stopping, cancelled, or failed)
// answers with the row's `unanswered` message.
bool dispatch_invoke(const CommandRegistry& registry, const CommandEnvironment& env, shell::AppHandle app,
                     shell::InvokeCall& call);

// The main-window guard: label "main" showing a page of the service's origin or, exactly, the
// local offline page. "Origem não autorizada"; "Página indisponível" when the address is unknown.
Status check_main_origin(std::string_view label, const Result<std::string>& url);
Status check_main_origin(const shell::WindowHandle& window);

// The picker guard: label "capture" showing exactly the local picker page ("Seletor não
// autorizado").
Status check_picker_origin(std::string_view label, const Result<std::string>& url);
Status check_picker_origin(const shell::WindowHandle& window);

Status check_guard(CommandGuard guard, const shell::WindowHandle& window);

}  // namespace kilu::desktop
