// The dispatcher and the shell's command bodies behind the real page IPC and the built-in
// permissions: a main window on the local placeholder and offline pages, and a picker window.
// Pages call through their own invoke function; each answer comes back through one extra test
// command that only this test grants.
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/desktop_state.h"
#include "desktop/dispatch.h"
#include "desktop/navigation.h"
#include "desktop/normal_start.h"
#include "media/media_state.h"
#include "runtime/runtime.h"

namespace kilu::desktop {
namespace {

namespace fs = std::filesystem;

// Calls of one window, in order; each answer is reported as {"ok": v} or {"err": e}.
std::string calls_script(const Json& calls) {
  // The script awaits each [command, args] pair in turn and passes null args as undefined. It
  // wraps a resolved value as {ok} and a rejection as {err}, then sends the list through
  // test_report. Awaiting each call in turn keeps the answers in call order, which the index
  // checks at the end rely on.
  return "(async () => { const out = []; for (const [command, args] of " + dump_json(calls) +
         ") { out.push(await window.__KILU_IPC__.invoke(command, args === null ? undefined : args)"
         ".then((ok) => ({ok}), (err) => ({err})));"
         " } await window.__KILU_IPC__.invoke('test_report', {out}); })()";
}

// Records the addresses handed to the browser instead of starting one.
class RecordingBrowser final : public BrowserLauncher {
 public:
  // The mutex lets the test read opened() while a command body may still be recording an address.
  bool open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return true;
  }
  // The list is returned as a copy taken under the lock.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// A valid overlay settings record.
const Json kConfig = Json::parse(R"({"enabled":true,"roster":true,"names":true,"avatarSize":32,"maxPeople":8,
    "opacity":140,"appearanceVersion":1,"preview":false,"selected":"","modifiers":6,"key":79,"x":24,"y":100,
    "previewX":24,"previewY":-1})");

// The invoke handler and the final checks both use this. The key joins window label and URL, so
// the main window's two pages keep separate entries.
struct Reports {
  std::mutex mutex;
  std::map<std::string, Json> by_page;  // "label url" -> answers
};

// One application runs a main window, which loads the placeholder page and then the offline page,
// and a picker window. The test checks every answer from decoding, guards, the ACL and the command
// bodies in a single run.
TEST(DesktopCommands, GuardAndPermissionMatrixThroughThePageIpc) {
  // XDG_DATA_HOME points into a folder for this process, so files the program saves, such as
  // audio-exclusions.json, land where the test can read them.
  const fs::path data = fs::temp_directory_path() / ("kilu-commands-" + std::to_string(::getpid()));
  fs::remove_all(data);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const fs::path app_dir = data / std::string(kAppIdentifier);
  fs::create_directories(app_dir);

  auto reports = std::make_shared<Reports>();
  auto media = std::make_shared<media::MediaState>();
  // This starts true, so the final check fails unless the poll really ran and stored the step's
  // state.
  bool finisher_started_on_placeholder = true;

  shell::Config config = shell_config();
  auto real_asset = config.local.asset;
  // A plain page in place of the bundled picker page, so that only this test's calls run there.
  config.local.asset = [real_asset](std::string_view key) -> std::optional<std::string> {
    if (key == "/capture.html")
      return std::string("<!doctype html><html><head></head><body>picker</body></html>");
    return real_asset(key);
  };
  auto real_permit = config.permit;
  // Any command starting with test_ is permitted for every caller. All other commands go through
  // the built-in check, so the real ACL answers stay under test.
  config.permit = [real_permit](std::string_view command, const shell::Caller& caller) -> Status {
    if (command.starts_with("test_")) return ok_status();
    return real_permit(command, caller);
  };

  // The asynchronous commands run as tasks of a runtime that outlives the application, as in the
  // program.
  CommandRegistry commands;
  ASSERT_TRUE(register_program_commands(commands).ok());
  // Two rows whose bodies fail: a task that ends without an answer gives its row's sentence.
  ASSERT_TRUE(commands
                  .add(async_row("test_task_throws", CommandGuard::main,
                                 [](CommandCall) -> boost::asio::awaitable<CommandAnswer> {
                                   throw std::runtime_error("boom");
                                   co_return Json(nullptr);
                                 })
                           .with_unanswered("Sem resposta"))
                  .ok());
  // A synchronous body that throws is reported as "Falha interna do comando: " followed by the
  // exception's text, as offline[14] shows.
  ASSERT_TRUE(
      commands
          .add(sync_row("test_body_throws", CommandGuard::main,
                        [](const CommandCall&) -> CommandAnswer { throw std::logic_error("row fault"); }))
          .ok());
  UpdateStartStep update_start;
  MemoryTargetState memory;
  runtime::Runtime runtime;
  RecordingBrowser browser;
  const CommandEnvironment environment{runtime, browser, update_start, memory};
  // The updater's calls arrive as they would once the program's exit has stopped the runtime.
  runtime::Runtime exited;
  exited.shutdown();
  // Only commands starting with desktop_update_ get this environment, whose runtime has already
  // stopped, so they answer with their refusal sentences (offline[15] and offline[16]).
  const CommandEnvironment exiting_environment{exited, browser, update_start, memory};
  shell::Builder builder;
  builder.manage(media);
  builder.arguments({"desktop_commands_tests"});
  // test_report stores the page's out array under label and URL, resolves with null and returns
  // true. Every other command goes to dispatch_invoke.
  builder.invoke_handler([reports, &commands, &environment, &exiting_environment](shell::AppHandle app,
                                                                                  shell::InvokeCall& call) {
    if (call.command == "test_report") {
      std::lock_guard lock(reports->mutex);
      reports->by_page[call.window.label() + " " + call.window.url().value_or("")] = call.payload["out"];
      call.resolver.resolve(nullptr);
      return true;
    }
    if (call.command.starts_with("desktop_update_"))
      return dispatch_invoke(commands, exiting_environment, app, call);
    return dispatch_invoke(commands, environment, app, call);
  });

  // The placeholder page makes nine calls, checked later as placeholder[0] to placeholder[8].
  const Json placeholder_calls = Json::array({
      Json::array({"desktop_window", nullptr}),
      Json::array({"desktop_window", {{"action", "minimize"}}}),
      Json::array({"desktop_state", nullptr}),
      Json::array({"desktop_material", {{"aero", true}}}),
      Json::array({"desktop_media_sources", nullptr}),
      Json::array({"desktop_media_audio_exclude", {{"applications", Json::array()}}}),
      // The overlay's records are read before the guard.
      Json::array({"desktop_overlay", {{"action", "configure"}, {"config", {{"enabled", true}}}}}),
      Json::array({"desktop_overlay", {{"action", "read"}, {"room", Json::array({"KILU-ABC123"})}}}),
      Json::array({"desktop_overlay", {{"action", "read"}}}),
  });
  // The offline page makes seventeen calls, checked in the same order.
  const Json offline_calls = Json::array({
      Json::array({"desktop_state", nullptr}),
      Json::array({"desktop_window", {{"action", "Maximize"}}}),
      Json::array({"desktop_window", {{"action", "maximize"}}}),
      Json::array({"desktop_state", nullptr}),
      Json::array({"desktop_overlay", {{"action", "configure"}, {"config", nullptr}}}),
      Json::array({"desktop_overlay", {{"action", "room"}}}),
      Json::array({"desktop_overlay", {{"action", "READ"}}}),
      Json::array({"desktop_overlay_frame", {{"source", "s"}, {"width", -1}, {"height", 1}, {"rgba", ""}}}),
      Json::array({"desktop_media_stop", {{"session", 3}}}),
      Json::array({"desktop_open_web", {{"url", "https://evil.example/"}}}),
      Json::array({"desktop_open_web", {{"url", "https://vazaz.kilu.app/ajuda"}}}),
      Json::array({"desktop_hardware", nullptr}),
      Json::array({"desktop_overlay", {{"action", "configure"}, {"config", kConfig}}}),
      Json::array({"test_task_throws", nullptr}),
      Json::array({"test_body_throws", nullptr}),
      Json::array({"desktop_update_check", nullptr}),
      Json::array({"desktop_update_install", nullptr}),
  });
  // The picker page makes five calls, checked in the same order.
  const Json picker_calls = Json::array({
      Json::array({"desktop_state", nullptr}),
      Json::array({"desktop_window", {{"action", "close"}}}),
      Json::array({"desktop_media_audio_exclude", {{"applications", Json::array({"Game.exe", "game.exe"})}}}),
      Json::array({"desktop_media_audio_exclude", {{"applications", Json::array({"GAME.EXE"})}}}),
      Json::array({"desktop_media_select", {{"source", "native-1"}}}),
  });

  builder.setup([&](shell::AppHandle app) -> Status {
    shell::WindowSpec main;
    main.label = "main";
    main.url = "kilu://localhost/index.html";
    main.on_load_finished = [&, app](shell::WindowHandle window, shell::LoadOutcome outcome) {
      // A failed load runs no script, so its page never reports, and the 120 s timer ends the run
      // with code 2.
      if (outcome != shell::LoadOutcome::succeeded) return;
      std::string url = window.url().value_or("");
      // The main window loads twice, and its URL picks the script for each load.
      if (url == "kilu://localhost/index.html") {
        (void)window.eval(calls_script(placeholder_calls));
        // Once answered, the main window moves to the offline page.
        QTimer::singleShot(0, [&, window] {
          // The function lives behind a shared_ptr it also captures, so it stays alive between
          // timer shots and can reschedule itself.
          auto poll = std::make_shared<std::function<void()>>();
          *poll = [&, window, poll] {
            std::lock_guard lock(reports->mutex);
            if (reports->by_page.count("main kilu://localhost/index.html")) {
              finisher_started_on_placeholder = update_start.started();
              (void)window.navigate("kilu://localhost/offline.html");
            } else {
              QTimer::singleShot(50, *poll);
            }
          };
          (*poll)();
        });
      } else if (url == "kilu://localhost/offline.html") {
        (void)window.eval(calls_script(offline_calls));
      }
    };
    KILU_TRY(app.build_window(main));

    shell::WindowSpec picker;
    // The label "capture" is what the picker grants match.
    picker.label = "capture";
    picker.url = "kilu://localhost/capture.html";
    picker.on_load_finished = [&](shell::WindowHandle window, shell::LoadOutcome outcome) {
      if (outcome == shell::LoadOutcome::succeeded) (void)window.eval(calls_script(picker_calls));
    };
    KILU_TRY(app.build_window(picker));

    // Both windows close once every page has answered.
    auto done = std::make_shared<std::function<void()>>();
    *done = [app, reports, done] {
      bool all = false;
      {
        std::lock_guard lock(reports->mutex);
        all = reports->by_page.size() == 3;
      }
      if (!all) {
        QTimer::singleShot(50, *done);
        return;
      }
      for (const char* label : {"main", "capture"}) {
        if (auto window = app.get_window(label)) (void)window->close();
      }
    };
    (*done)();
    return ok_status();
  });

  auto app = builder.build(config);
  ASSERT_TRUE(app.ok()) << app.message();
  // The watchdog exits with code 2 after 120000 ms, so a stuck page fails the assertion below
  // instead of hanging the test.
  QTimer::singleShot(120000, [handle = app->handle()] { handle.exit(2); });
  ASSERT_EQ(app->run(), 0);
  // The runtime is stopped only after run() returns, so tasks started by the pages outlive the
  // application, as in the program.
  runtime.shutdown();

  std::lock_guard lock(reports->mutex);
  // These helpers build the {err} and {ok} shapes that calls_script reports.
  auto err = [](const char* text) { return Json{{"err", text}}; };
  auto ok = [](Json value) { return Json{{"ok", std::move(value)}}; };

  // The placeholder page passes the permissions of the main window but not its guard; argument
  // decoding comes first.
  const Json& placeholder = reports->by_page["main kilu://localhost/index.html"];
  ASSERT_EQ(placeholder.size(), 9u) << placeholder.dump();
  // Decoding comes first: desktop_window with null arguments fails on its missing key before any
  // guard or ACL check.
  EXPECT_EQ(placeholder[0],
            err("invalid args `action` for command `desktop_window`: command desktop_window missing "
                "required key action"));
  // Calls that the main window's permissions allow are still refused by the guard on the
  // placeholder page.
  EXPECT_EQ(placeholder[1], err("Origem não autorizada"));
  EXPECT_EQ(placeholder[2], err("Origem não autorizada"));
  EXPECT_EQ(placeholder[3], err("Origem não autorizada"));
  // Picker-only commands are refused by the ACL in the main window.
  EXPECT_EQ(placeholder[4], err("Command desktop_media_sources not allowed by ACL"));
  EXPECT_EQ(placeholder[5], err("Command desktop_media_audio_exclude not allowed by ACL"));
  // The overlay's records are decoded before the guard: a config holding only "enabled" lacks
  // "roster", and a room of one element is refused because it needs four.
  EXPECT_EQ(placeholder[6],
            err("invalid args `config` for command `desktop_overlay`: missing field `roster`"));
  EXPECT_EQ(placeholder[7], err("invalid args `room` for command `desktop_overlay`: invalid length 1, "
                                "expected struct Room with 4 elements"));
  // A well-formed overlay read still meets the guard.
  EXPECT_EQ(placeholder[8], err("Origem não autorizada"));
  EXPECT_FALSE(finisher_started_on_placeholder) << "a refused desktop_state started the update step";

  const Json& offline = reports->by_page["main kilu://localhost/offline.html"];
  ASSERT_EQ(offline.size(), 17u) << offline.dump();
  ASSERT_TRUE(offline[0].contains("ok")) << offline[0].dump();
  // The memory target reads "unavailable" when the MemoryTargetState is default-constructed.
  EXPECT_EQ(offline[0]["ok"]["version"], std::string(kVersion));
  EXPECT_EQ(offline[0]["ok"]["memoryTarget"], "unavailable");
  // The action is case-sensitive: "Maximize" is refused, "maximize" succeeds, and the next state
  // shows the window maximized.
  EXPECT_EQ(offline[1], err("Ação de janela inválida"));
  EXPECT_EQ(offline[2], ok(nullptr));
  EXPECT_EQ(offline[3]["ok"]["maximized"], true) << offline[3].dump();
  // The overlay body refuses a null config, a room action without a room, and the upper-case
  // "READ".
  EXPECT_EQ(offline[4], err("Configuração ausente"));
  EXPECT_EQ(offline[5], err("Sala ausente"));
  EXPECT_EQ(offline[6], err("Ação inválida"));
  // A negative width fails the u32 decode, and a numeric session fails the string decode.
  EXPECT_EQ(offline[7],
            err("invalid args `width` for command `desktop_overlay_frame`: invalid value: integer `-1`, "
                "expected u32"));
  EXPECT_EQ(offline[8],
            err("invalid args `session` for command `desktop_media_stop`: invalid type: integer `3`, "
                "expected a string"));
  // Only the second address is accepted, and it is the only one the browser receives.
  EXPECT_EQ(offline[9], err("Abra apenas páginas do KILU Vazaz"));
  EXPECT_EQ(offline[10], ok(nullptr));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{"https://vazaz.kilu.app/ajuda"});
  ASSERT_TRUE(offline[11].contains("ok")) << offline[11].dump();
  EXPECT_TRUE(offline[11]["ok"]["adapters"].is_array()) << offline[11].dump();
  // Even a valid settings record is answered as unavailable, because the overlay is not available
  // in this test.
  EXPECT_EQ(offline[12], err("Sobreposição indisponível"));
  EXPECT_EQ(offline[13], err("Sem resposta"));
  EXPECT_EQ(offline[14], err("Falha interna do comando: row fault"));
  EXPECT_EQ(offline[15], err("Não foi possível conferir a atualização"));
  EXPECT_EQ(offline[16], err("Não foi possível aplicar a atualização"));
  // By the end, calls on the offline page have started the update step, which the refused
  // placeholder calls had not.
  EXPECT_TRUE(update_start.started());

  // The picker's label reaches only the picker's commands.
  const Json& picker = reports->by_page["capture kilu://localhost/capture.html"];
  ASSERT_EQ(picker.size(), 5u) << picker.dump();
  // The picker's label has no grant for main-window commands.
  EXPECT_EQ(picker[0], err("Command desktop_state not allowed by ACL"));
  EXPECT_EQ(picker[1], err("Command desktop_window not allowed by ACL"));
  // Names that differ only in case are accepted together. A list with only upper-case names is
  // refused and leaves the earlier save in place.
  EXPECT_EQ(picker[2], ok(nullptr));
  EXPECT_EQ(picker[3], err("Lista inválida"));
  // desktop_media_select requires "audio", so decoding refuses the call.
  EXPECT_EQ(picker[4],
            err("invalid args `audio` for command `desktop_media_select`: command desktop_media_select "
                "missing required key audio"));
  // The file keeps the accepted list as given. The set in memory is lower-cased, so the two
  // entries merge into one.
  std::ifstream file(app_dir / "audio-exclusions.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), R"(["Game.exe","game.exe"])");
  EXPECT_EQ(media->audio_exclusion_names(), std::set<std::string>{"game.exe"});
  fs::remove_all(data);
}

}  // namespace
}  // namespace kilu::desktop
