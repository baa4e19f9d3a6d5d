/*
 * Answers the page's desktop_ calls by name. dispatch_invoke looks the command up and then either
 * runs a synchronous command at once on the calling thread, or moves an asynchronous one into a
 * task that runs run_command on the runtime's blocking pool. run_command reads the arguments in a
 * fixed order, applies the window guard and calls the body. Each branch then ends with one resolve
 * (the body's JSON, or null) or one reject (the first error's message). The overlay commands and
 * the table-driven media commands still decode and guard their arguments, then reject as
 * unavailable.
 */
#include "desktop/commands.h"

#include <atomic>
#include <exception>
#include <map>
#include <system_error>

#include "base/files.h"
#include "desktop/config.h"
#include "desktop/data_dirs.h"
#include "desktop/dispatch.h"
#include "desktop/hardware_report_json.h"
#include "runtime/runtime.h"
#include "update/curl_http.h"
#include "update/shipped_settings.h"
#include "update/update_check.h"
#include "update/update_helper.h"
#include "update/update_install.h"
#include "update/update_settings.h"

namespace kilu::desktop {
namespace {

// Answers a command that has no result: null on success, otherwise the status's message as the
// rejection.
void answer_null(const shell::InvokeCall& call, const Status& status) {
  if (status) {
    call.resolver.resolve(nullptr);
  } else {
    call.resolver.reject(status.message());
  }
}

// ---- commands whose bodies arrive with their subsystems ----------------------------------------

const char* const kMediaUnavailable = "Transmissão indisponível";
// Every overlay command that passes its arguments and guard ends with this message, just as the
// media table below ends with kMediaUnavailable.
const char* const kOverlayUnavailable = "Sobreposição indisponível";

// The calling window's page, where the install's progress events go.
class UpdateProgressPage final : public update::UpdatePage {
 public:
  // Keeps its own copy of the window handle, so the install can read the page's address and run
  // progress scripts in that page.
  explicit UpdateProgressPage(shell::WindowHandle window) : window_(std::move(window)) {}
  std::optional<std::string> current_url() override {
    auto url = window_.url();
    // An unknown address comes back as none rather than as an error.
    return url ? std::optional(*url) : std::nullopt;
  }
  // The script's outcome is dropped, so the install is never told whether a progress update
  // reached the page.
  void evaluate(std::string script) override { (void)window_.eval(script); }

 private:
  shell::WindowHandle window_;
};

// The guard runs first. read, edit and reset-positions are unavailable. configure and room need
// their object and report it missing when it is absent. Any other action is invalid, so every path
// here returns an error.
Status overlay_command(const shell::WindowHandle& window, const std::string& action,
                       const std::optional<Json>& config, const std::optional<Json>& room) {
  KILU_TRY(check_main_origin(window));
  if (action == "read" || action == "edit" || action == "reset-positions") return Error(kOverlayUnavailable);
  if (action == "configure")
    return config ? Status(Error(kOverlayUnavailable)) : Status(Error("Configuração ausente"));
  if (action == "room") return room ? Status(Error(kOverlayUnavailable)) : Status(Error("Sala ausente"));
  return Error("Ação inválida");
}

// The updater's start-up step: confirms a just-applied update or cleans up after one.
const UpdateFinisher& update_finisher() {
  // A function-local static, built on the first call from the build's constants, so every
  // desktop_state hands on the same finisher.
  static const UpdateFinisher finisher = [](const std::filesystem::path& update_dir) {
    update::UpdateSettings settings;
    settings.service_origin = std::string(kServiceOrigin);
    settings.running_version = std::string(kVersion);
    settings.update_key_text = std::string(build_settings::kUpdatePublicKeyHex);
    update::finish_pending_update(update_dir, settings);
  };
  return finisher;
}

}  // namespace

// ---- the update start-up step --------------------------------------------------------------------

// ---- the shell's own commands --------------------------------------------------------------------

Result<DesktopState> desktop_state(const shell::WindowHandle& window) {
  KILU_TRY(check_main_origin(window));
  // The guard runs before this step, so a call from another origin starts nothing. With no data
  // folder the step is skipped, and a later call may start it.
  if (auto dir = native_data_dir()) start_update_finisher_once(*dir, update_finisher());
  return snapshot_desktop_state(window);
}

// An unknown action is refused before the window is touched. Any failed window operation becomes
// one generic message.
Status desktop_window(const shell::WindowHandle& window, const std::string& action) {
  KILU_TRY(check_main_origin(window));
  Status done;
  if (action == "drag") {
    done = window.start_dragging();
  } else if (action == "close") {
    done = window.close();
  } else if (action == "reload") {
    // reload does not refresh the current page: it replaces whatever is shown with the service
    // origin's root.
    done = window.navigate(std::string(kServiceOrigin) + "/");
  } else if (action == "minimize") {
    done = window.minimize();
  } else if (action == "maximize") {
    auto maximized = window.is_maximized();
    // maximize toggles. It restores only when the query succeeds and reports maximized; a failed
    // query leads to maximize.
    done = maximized.ok() && *maximized ? window.unmaximize() : window.maximize();
  } else {
    return Error("Ação de janela inválida");
  }
  if (!done) return Error("Não foi possível alterar a janela.");
  return ok_status();
}

bool desktop_material(const shell::WindowHandle&, bool) {
  // No system backdrop under X11: the answer is false whatever was asked.
  return false;
}

Status desktop_open_web(const shell::WindowHandle& window, const std::string& url, BrowserLauncher& browser) {
  KILU_TRY(check_main_origin(window));
  // The URL is checked before anything reaches the browser, and a refused URL rejects with the
  // checker's message.
  auto checked = check_web_url(url);
  if (!checked) return checked.error();
  return open_in_browser(*checked, browser);
}

Result<Json> desktop_hardware(const shell::WindowHandle& window) {
  KILU_TRY(check_main_origin(window));
  // An exception from the report becomes a rejection here, so it never leaves the command body.
  try {
    return hardware_report_json();
  } catch (const std::exception&) {
    return Error("Não foi possível consultar a GPU.");
  }
}

Status desktop_media_audio_exclude(const shell::WindowHandle& window, const std::vector<std::string>& names,
                                   media::MediaState& media, const Result<std::filesystem::path>& data_dir) {
  // Only the picker window may change the exclusion list; the main-window guard does not apply.
  KILU_TRY(check_picker_origin(window));
  return save_audio_exclusions(names, media, data_dir);
}

// ---- guards on a window --------------------------------------------------------------------------

Status check_main_origin(const shell::WindowHandle& window) {
  // Reads the label and address from the live window and passes them to the check that takes plain
  // values.
  return check_main_origin(window.label(), window.url());
}

Status check_picker_origin(const shell::WindowHandle& window) {
  return check_picker_origin(window.label(), window.url());
}

// ---- dispatch ------------------------------------------------------------------------------------

namespace {

// One asynchronous command. Its body blocks (window queries wait for the main thread, the probes
// and the update's network and files take their time), so it runs on the blocking pool. The call
// lives in the body: if the body never runs or ends by an exception, the call goes unanswered and
// its resolver rejects it.
boost::asio::awaitable<void> async_command(runtime::Runtime& runtime, shell::AppHandle app,
                                           shell::InvokeCall call) {
  // A named body: a lambda made inside the awaited expression would be destroyed twice (GCC 12).
  auto body = [app = std::move(app), call = std::move(call)]() mutable { run_command(app, call); };
  // done is not inspected: the answer travels through the call's resolver alone.
  auto done = co_await runtime.run_blocking(std::move(body));
  (void)done;
}

}  // namespace

// Returns false only for a name it does not know, which leaves the call to the shell. Every known
// name is taken and answered.
bool dispatch_invoke(runtime::Runtime& runtime, shell::AppHandle app, shell::InvokeCall& call) {
  const CommandInfo* info = find_command(call.command);
  if (info == nullptr) return false;
  // A synchronous command is answered before this returns, on the calling thread.
  if (info->kind == CommandKind::sync) {
    run_command(app, call);
    return true;
  }
  // The whole call moves into the task, which answers it when the body is done. A task refused
  // because the runtime is stopping takes the call with it, unanswered, and so rejects it.
  runtime.spawn(async_command(runtime, std::move(app), std::move(call)));
  return true;
}

// ---- decoding and answering ----------------------------------------------------------------------

void run_command(shell::AppHandle app, shell::InvokeCall& call) {
  // Each command reads its keys in its own order and rejects on the first failure, using the
  // reader's message.
  const Args args(call);
  const auto& window = call.window;
  const std::string& name = call.command;
  auto reject = [&](const Error& error) { call.resolver.reject(error.message); };
  using Shape = Args::Shape;

  if (name == "desktop_state") {
    auto state = desktop_state(window);
    if (!state) return reject(state.error());
    return call.resolver.resolve(desktop_state_json(*state));
  }
  if (name == "desktop_window") {
    auto action = args.string("action");
    if (!action) return reject(action.error());
    return answer_null(call, desktop_window(window, *action));
  }
  // The argument is decoded before the guard, so a malformed call is rejected for its argument
  // even when it comes from a wrong origin.
  if (name == "desktop_material") {
    auto aero = args.boolean("aero");
    if (!aero) return reject(aero.error());
    if (Status guard = check_main_origin(window); !guard) return reject(guard.error());
    return call.resolver.resolve(desktop_material(window, *aero));
  }
  if (name == "desktop_open_web") {
    auto url = args.string("url");
    if (!url) return reject(url.error());
    return answer_null(call, desktop_open_web(window, *url));
  }
  if (name == "desktop_hardware") {
    auto report = desktop_hardware(window);
    if (!report) return reject(report.error());
    return call.resolver.resolve(*report);
  }
  if (name == "desktop_overlay") {
    auto action = args.string("action");
    if (!action) return reject(action.error());
    auto config = args.optional_value("config", Shape::object);
    if (!config) return reject(config.error());
    auto room = args.optional_value("room", Shape::object);
    if (!room) return reject(room.error());
    return answer_null(call, overlay_command(window, *action, *config, *room));
  }
  if (name == "desktop_overlay_frame") {
    auto source = args.string("source");
    if (!source) return reject(source.error());
    auto width = args.u32("width");
    if (!width) return reject(width.error());
    auto height = args.u32("height");
    if (!height) return reject(height.error());
    auto rgba = args.string("rgba");
    if (!rgba) return reject(rgba.error());
    // All four arguments are decoded before the guard, and a call that passes both is still
    // refused as unavailable.
    if (Status guard = check_main_origin(window); !guard) return reject(guard.error());
    return reject(Error(kOverlayUnavailable));
  }
  if (name == "desktop_update_check") {
    if (Status guard = check_main_origin(window); !guard) return reject(guard.error());
    // A fresh HTTP client is made for each call. The check's state lives in the app's UpdateState,
    // which the install branch below also uses.
    update::CurlHttpClient http;
    auto check = update::desktop_update_check(app.state<update::UpdateState>(), http,
                                              update::shipped_update_settings());
    if (!check) return reject(check.error());
    return call.resolver.resolve(update::to_json(*check));
  }
  if (name == "desktop_update_install") {
    if (Status guard = check_main_origin(window); !guard) return reject(guard.error());
    update::CurlHttpClient http;
    // The page holds the calling window, so progress events reach the page that asked.
    UpdateProgressPage page(window);
    auto data_dir = native_data_dir();
    // A data folder that cannot be found is passed on as none instead of being refused here.
    update::InstallPlace place{data_dir ? std::optional(*data_dir) : std::nullopt, std::nullopt};
    // The exit callback captures app by reference, so it is valid only during this call.
    return answer_null(call, update::desktop_update_install(app.state<update::UpdateState>(), http,
                                                            update::shipped_update_settings(), place, page,
                                                            [&] { app.exit(0); }));
  }
  if (name == "desktop_media_audio_exclude") {
    auto names = args.strings("applications");
    if (!names) return reject(names.error());
    auto& media = app.state<media::MediaState>();
    // The file goes under the folder found from the process environment, a different lookup from
    // the native_data_dir used by the update commands.
    return answer_null(
        call, desktop_media_audio_exclude(window, *names, media, app_local_data_dir(process_environment())));
  }

  // Media commands: their arguments in table order, then their guard.
  struct Key {
    const char* key;
    enum { string, boolean, optional_boolean, object, array } type;
  };
  // Each row lists its keys in decoding order. An empty list means the command takes no arguments
  // but still goes through the guard.
  static const std::map<std::string, std::vector<Key>, std::less<>> media_arguments = {
      {"desktop_media_pick", {{"options", Key::object}}},
      {"desktop_media_answer",
       {{"session", Key::string},
        {"peer", Key::string},
        {"sdp", Key::string},
        {"iceServers", Key::array},
        {"preview", Key::optional_boolean}}},
      {"desktop_media_candidate",
       {{"session", Key::string}, {"peer", Key::string}, {"candidate", Key::object}}},
      {"desktop_media_close_peer", {{"session", Key::string}, {"peer", Key::string}}},
      {"desktop_media_stats", {{"session", Key::string}, {"peer", Key::string}}},
      {"desktop_media_visibility", {{"session", Key::string}, {"visible", Key::boolean}}},
      {"desktop_media_quality", {{"session", Key::string}, {"options", Key::object}}},
      {"desktop_media_stop", {{"session", Key::string}}},
      {"desktop_media_sources", {}},
      {"desktop_media_thumbnail", {{"source", Key::string}}},
      {"desktop_media_audio_apps", {}},
      {"desktop_media_select", {{"source", Key::string}, {"audio", Key::boolean}}},
      {"desktop_media_picker_window", {{"action", Key::string}}},
  };
  auto entry = media_arguments.find(name);
  // A name handled neither above nor in this table is rejected as not found.
  if (entry == media_arguments.end()) return reject(Error("Command " + name + " not found"));
  // Values are decoded only to be validated and are then dropped. For example,
  // desktop_media_answer with a numeric sdp stops at sdp and never reaches iceServers or preview.
  for (const auto& key : entry->second) {
    Status decoded;
    switch (key.type) {
      case Key::string: {
        auto v = args.string(key.key);
        if (!v) decoded = v.error();
        break;
      }
      case Key::boolean: {
        auto v = args.boolean(key.key);
        if (!v) decoded = v.error();
        break;
      }
      case Key::optional_boolean: {
        auto v = args.optional_boolean(key.key);
        if (!v) decoded = v.error();
        break;
      }
      case Key::object:
      case Key::array: {
        // object and array share one reader, which is told the shape to expect.
        auto v = args.value(key.key, key.type == Key::object ? Shape::object : Shape::array);
        if (!v) decoded = v.error();
        break;
      }
    }
    if (!decoded) return reject(decoded.error());
  }
  const CommandInfo* info = find_command(name);
  // The guard comes from the command's info, so each media command gets the main or the picker
  // check as listed there, and only after every argument has decoded.
  Status guard = info->guard == CommandGuard::main ? check_main_origin(window) : check_picker_origin(window);
  if (!guard) return reject(guard.error());
  // A call that passes every check is still refused as unavailable.
  return reject(Error(kMediaUnavailable));
}

}  // namespace kilu::desktop
