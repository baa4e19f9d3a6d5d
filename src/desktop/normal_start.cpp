#include "desktop/normal_start.h"

#include <iostream>
#include <memory>

#include "desktop/assets.h"
#include "desktop/config.h"
#include "desktop/dispatch.h"
#include "desktop/permissions.h"
#include "desktop/setup.h"
#include "desktop/startup.h"
#include "media/media_state.h"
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
  // The runtime of the asynchronous commands, for the whole run. Its tasks hold the application
  // and so its states; it is shut down (every task ended, every thread joined) as soon as the event
  // loop ends, and declared first so that it outlives the application on every way out.
  runtime::Runtime runtime;
  shell::Builder builder;
  builder.manage(std::make_shared<update::UpdateState>());
  builder.manage(std::make_shared<media::MediaState>(start.media_diagnostics));
  builder.invoke_handler([&runtime](shell::AppHandle app, shell::InvokeCall& call) {
    return dispatch_invoke(runtime, std::move(app), call);
  });
  builder.setup(
      [script = std::move(start.page_script)](shell::AppHandle app) { return setup_app(app, script); });
  auto app = builder.build(shell_config());
  if (!app) {
    std::cerr << "Não foi possível iniciar o KILU Vazaz: " << app.message() << "\n";
    return kFatalStartExitCode;
  }
  const int code = app->run();
  runtime.shutdown();
  return code;
}

}  // namespace kilu::desktop
