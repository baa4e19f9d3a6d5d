#include "desktop/normal_start.h"

#include <iostream>
#include <memory>

#include "desktop/assets.h"
#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/desktop_state.h"
#include "desktop/dispatch.h"
#include "desktop/permissions.h"
#include "desktop/sentences.h"
#include "desktop/setup.h"
#include "desktop/startup.h"
#include "desktop/xdg_browser.h"
#include "media/broadcast_platform.h"
#include "media/media_state.h"
#include "overlay/commands.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "update/update_state.h"

namespace kilu::desktop {

shell::Config shell_config() {
  shell::Config config;
  config.product_name = std::string(kProductName);
  config.identifier = std::string(kAppIdentifier);
  config.local.scheme = std::string(kLocalScheme);
  config.local.host = std::string(kLocalHost);
  config.local.asset = [](std::string_view key) { return asset(key); };
  config.local.html_policy = local_page_csp();
  config.permit = [](std::string_view command, const shell::Caller& caller) {
    return check_permission(command, caller.window_label, caller.webview_label, caller.url);
  };
  return config;
}

int run_normal_start(NormalStart start) {
  auto fail = [](const std::string& reason) {
    std::cerr << sentences::kStartFailed << ": " << reason << "\n";
    return kFatalStartExitCode;
  };
  // The command rows, read by the main thread and the runtime's tasks until both have ended.
  CommandRegistry commands;
  if (Status registered = register_program_commands(commands); !registered) return fail(registered.message());
  if (Status display = check_display(); !display) return fail(display.message());

  // The media side's state. It owns the WebRTC stack's network thread, which every peer connection
  // uses until it is destroyed, so the state outlives the runtime (whose tasks and queued jobs may
  // hold connections) and is released explicitly once the runtime has shut down.
  auto media = std::make_shared<media::MediaState>(start.media_diagnostics, media::system_media_platform());
  // What the shell's commands and the main window keep for the run; the runtime's tasks may reach
  // them, so they outlive it.
  UpdateStartStep update_start;
  MemoryTargetState memory;
  // The runtime of the asynchronous commands, for the whole run. Its tasks hold the application
  // and so its states; it is shut down (every task ended, every thread joined) as soon as the event
  // loop ends, and declared before the application so that it outlives it on every way out.
  runtime::Runtime runtime;
  XdgBrowser browser(runtime);
  const CommandEnvironment environment{runtime, browser, update_start, memory};
  // Started by the set-up step; stopped and joined once the event loop and the runtime are done.
  OverlayThread overlay;

  shell::Builder builder;
  builder.manage(std::make_shared<update::UpdateState>());
  builder.manage(media);
  // The way to the overlay thread, connected by the set-up step once the thread runs.
  builder.manage(std::make_shared<overlay::OverlayClient>());
  builder.invoke_handler([&commands, &environment](shell::AppHandle app, shell::InvokeCall& call) {
    return dispatch_invoke(commands, environment, std::move(app), call);
  });
  builder.setup(
      [script = std::move(start.page_script), &overlay, &browser, &runtime, &memory](shell::AppHandle app) {
        return setup_app(app, script, overlay, runtime, browser, memory);
      });
  auto app = builder.build(shell_config());
  if (!app) return fail(app.message());
  const int code = app->run();
  runtime.shutdown();
  media->release_media();
  overlay.stop();
  return code;
}

}  // namespace kilu::desktop
