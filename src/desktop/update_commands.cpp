// The updater's rows: desktop_update_check and desktop_update_install. Their bodies block on the
// network and on files, so they run on the runtime's blocking pool.
#include "desktop/commands.h"
#include "desktop/data_dirs.h"
#include "runtime/runtime.h"
#include "update/curl_http.h"
#include "update/sentences.h"
#include "update/shipped_settings.h"
#include "update/update_check.h"
#include "update/update_install.h"

namespace kilu::desktop {
namespace {

using G = CommandGuard;

// The calling window's page, where the install's progress events go.
class UpdateProgressPage final : public update::UpdatePage {
 public:
  explicit UpdateProgressPage(shell::WindowHandle window) : window_(std::move(window)) {}
  std::optional<std::string> current_url() override {
    auto url = window_.url();
    return url ? std::optional(*url) : std::nullopt;
  }
  void evaluate(std::string script) override { (void)window_.eval(script); }

 private:
  shell::WindowHandle window_;
};

// What a check or an install answers when it ends without its body's answer (the program's exit
// stopped the runtime before or while it ran, or the body failed): the updater's own sentence.
constexpr const char* kCheckInterrupted = update::sentences::kCheckFailed;
constexpr const char* kInstallInterrupted = update::sentences::kInstallFailed;

boost::asio::awaitable<CommandAnswer> on_blocking_pool(runtime::Runtime& runtime,
                                                       std::function<CommandAnswer()> body,
                                                       const char* interrupted) {
  auto answer = co_await runtime.run_blocking(std::move(body));
  if (!answer) co_return Error(interrupted);
  co_return std::move(answer).value();
}

boost::asio::awaitable<CommandAnswer> desktop_update_check(CommandCall call) {
  std::function<CommandAnswer()> body = [app = call.app]() -> CommandAnswer {
    update::CurlHttpClient http;
    auto check = update::desktop_update_check(app.state<update::UpdateState>(), http,
                                              update::shipped_update_settings());
    if (!check) return check.error();
    return update::to_json(*check);
  };
  co_return co_await on_blocking_pool(call.env.runtime, std::move(body), kCheckInterrupted);
}

boost::asio::awaitable<CommandAnswer> desktop_update_install(CommandCall call) {
  std::function<CommandAnswer()> body = [app = call.app, window = call.window]() -> CommandAnswer {
    update::CurlHttpClient http;
    UpdateProgressPage page(window);
    auto data_dir = native_data_dir();
    update::InstallPlace place{data_dir ? std::optional(*data_dir) : std::nullopt, std::nullopt};
    Status installed = update::desktop_update_install(app.state<update::UpdateState>(), http,
                                                      update::shipped_update_settings(), place, page,
                                                      [&app] { app.exit(0); });
    if (!installed) return installed.error();
    return Json(nullptr);
  };
  co_return co_await on_blocking_pool(call.env.runtime, std::move(body), kInstallInterrupted);
}

}  // namespace

Status register_update_commands(CommandRegistry& registry) {
  KILU_TRY(registry.add(
      async_row("desktop_update_check", G::main, desktop_update_check).with_unanswered(kCheckInterrupted)));
  return registry.add(async_row("desktop_update_install", G::main, desktop_update_install)
                          .with_unanswered(kInstallInterrupted));
}

}  // namespace kilu::desktop
