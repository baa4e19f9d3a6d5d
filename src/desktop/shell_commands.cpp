// The rows of the shell's own commands: desktop_state, desktop_window, desktop_material,
// desktop_open_web and desktop_hardware. Each body runs after its arguments are decoded and its
// guard has passed.
#include "base/json.h"
#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/data_dirs.h"
#include "desktop/desktop_state.h"
#include "desktop/navigation.h"
#include "desktop/program_start.h"
#include "desktop/sentences.h"
#include "runtime/runtime.h"
#include "update/shipped_settings.h"
#include "update/update_helper.h"

namespace kilu::desktop {
namespace {

using G = CommandGuard;

CommandAnswer null_answer(const Status& status) {
  if (!status) return status.error();
  return Json(nullptr);
}

// The updater's start-up step: confirms a just-applied update or cleans up after one.
void finish_update(const std::filesystem::path& update_dir) {
  update::finish_pending_update(update_dir, update::shipped_update_settings());
}

CommandAnswer desktop_state(const CommandCall& call) {
  if (auto dir = native_data_dir()) call.env.update_start.start_once(call.env.runtime, *dir, finish_update);
  return to_json(snapshot_desktop_state(call.window, call.env.memory.confirmed()));
}

CommandAnswer desktop_window(const CommandCall& call, const std::string& action) {
  const auto& window = call.window;
  Status done;
  if (action == "drag") {
    done = window.start_dragging();
  } else if (action == "close") {
    done = window.close();
  } else if (action == "reload") {
    done = window.navigate(std::string(kServiceOrigin) + "/");
  } else if (action == "minimize") {
    done = window.minimize();
  } else if (action == "maximize") {
    auto maximized = window.is_maximized();
    done = maximized.ok() && *maximized ? window.unmaximize() : window.maximize();
  } else {
    return Error(sentences::kWindowActionInvalid);
  }
  if (!done) return Error(sentences::kWindowNotChanged);
  return Json(nullptr);
}

CommandAnswer desktop_material(const CommandCall&, bool /*aero*/) {
  // No system backdrop under X11: the answer is false whatever was asked.
  return Json(false);
}

CommandAnswer desktop_open_web(const CommandCall& call, const std::string& url) {
  auto checked = check_web_url(url);
  if (!checked) return checked.error();
  return null_answer(open_in_browser(*checked, call.env.browser));
}

// The probe runs on the blocking pool; a probe that fails or never runs answers the sentence.
boost::asio::awaitable<CommandAnswer> desktop_hardware(CommandCall call) {
  auto probe = [] { return hardware_report_json(); };
  auto report = co_await call.env.runtime.run_blocking(std::move(probe));
  if (!report) co_return Error(sentences::kHardwareFailed);
  co_return std::move(report).value();
}

}  // namespace

Status register_shell_commands(CommandRegistry& registry) {
  KILU_TRY(registry.add(sync_row("desktop_state", G::main, desktop_state)));
  KILU_TRY(registry.add(sync_row("desktop_window", G::main, desktop_window, arg::string("action"))));
  KILU_TRY(registry.add(sync_row("desktop_material", G::main, desktop_material, arg::boolean("aero"))));
  KILU_TRY(registry.add(sync_row("desktop_open_web", G::main, desktop_open_web, arg::string("url"))));
  return registry.add(
      async_row("desktop_hardware", G::main, desktop_hardware).with_unanswered(sentences::kHardwareFailed));
}

Status register_program_commands(CommandRegistry& registry) {
  KILU_TRY(register_shell_commands(registry));
  KILU_TRY(register_overlay_commands(registry));
  KILU_TRY(register_update_commands(registry));
  return register_media_commands(registry);
}

}  // namespace kilu::desktop
