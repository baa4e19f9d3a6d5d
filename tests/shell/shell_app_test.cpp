// The shell for real: Qt WebEngine under Xvfb, pages served from the local asset origin, calls
// through the page IPC, navigation and window hooks. One application per process, so one scripted
// run; the setup failure runs in a child process.
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/shell.h"

namespace kilu::shell {
namespace {

// State registered through builder.manage and reached from the invoke handler as
// app.state<Counter>().
struct Counter {
  int value = 0;
};

// The page's script comes from /page.js rather than inline, loaded from the local origin.
const char* kIndex = R"(<!doctype html><html><head><title>t</title></head><body>
<script src="/page.js"></script></body></html>)";

// Drives every call from the top frame and reports what it saw through the IPC itself.
const char* kPageJs = R"JS(
(async () => {
  const ipc = window.__KILU_IPC__;
  const out = {};
  const settle = async (p) => { try { return {ok: await p}; } catch (e) { return {err: e}; } };
  out.echo = await settle(ipc.invoke('echo', {a: 1, s: 'ação'}));
  out.noArgs = await settle(ipc.invoke('echo'));
  out.fail = await settle(ipc.invoke('fail'));
  out.denied = await settle(ipc.invoke('denied'));
  out.unknown = await settle(ipc.invoke('unknown'));
  out.later = await settle(ipc.invoke('later'));
  out.dropped = await settle(ipc.invoke('dropped'));
  out.bytes = await settle(ipc.invoke('bytes', new Uint8Array([0, 255, 1])));
  out.meta = document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? null;
  try { eval('1'); out.evalBlocked = false; } catch (e) { out.evalBlocked = true; }
  out.frozen = Object.isFrozen(ipc);
  out.frame = await new Promise((resolve) => {
    addEventListener('message', (e) => resolve(e.data), {once: true});
    const f = document.createElement('iframe');
    f.src = 'data:text/html,<script>const r={ipc:typeof window.__KILU_IPC__,qt:typeof window.qt};' +
        'try{r.parent=typeof parent.__KILU_IPC__}catch(e){r.parent="blocked"}parent.postMessage(r,"*")</' + 'script>';
    document.body.appendChild(f);
  });
  out.popup = window.open('kilu://localhost/popup.html');
  out.placeholder = await new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.onload = () => resolve(f.contentDocument.title + '|' +
        !!f.contentDocument.querySelector('meta[http-equiv="Content-Security-Policy"]'));
    f.src = '/no/such/page';
    document.body.appendChild(f);
  });
  await ipc.invoke('report', out);
  location.href = 'kilu://localhost/refused.html';
  setTimeout(() => { location.href = 'kilu://elsewhere/missing.html'; }, 300);
})();
)JS";

// Loads the channel library served at /qwebchannel.js, then forge.js, which drives the bridge
// without the IPC wrapper.
const char* kForgeHtml = R"(<!doctype html><html><head></head><body>
<script src="/qwebchannel.js"></script><script src="/forge.js"></script></body></html>)";

// A second channel client on the same page: it can reach the bridge object but has no token.
const char* kForgeJs = R"JS(
new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects.kiluIpc;
  bridge.reply.connect((id, ok, text) => {
    if (id !== 'forged:1') return;
    location.href = 'kilu://localhost/forge-done.html?ok=' + ok + '&text=' + encodeURIComponent(text);
  });
  bridge.call('0'.repeat(64), 'forged:1', 'echo', 'json', '{}');
});
)JS";

// Shared by the invoke handler, window hooks, worker threads and, after run returns, the test
// body; every field is read or written under `mutex`.
struct Record {
  std::mutex mutex;
  Json report;
  std::vector<std::string> calls;  // "window:command"
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<std::string> loads;  // "started url" / "finished url"
  std::vector<LoadOutcome> outcomes;
  std::string forge_result;
  // Set by the "later" worker: is_minimized answered and reported the window as not minimised.
  bool echo_from_other_thread_saw_state = false;
  bool minimized_seen = false;
  // What a worker read of the minimised window while the main thread waited for it: its answer
  // arrived, minimised, not maximised, with a native window.
  std::optional<std::string> worker_read_while_main_waited;
  // Counted from main's window events; each is expected exactly once.
  int close_requested = 0;
  int destroyed = 0;
};

// Serves four fixed assets plus the channel library under /qwebchannel.js; any other key gets
// nullopt, so a missing path gets the placeholder page.
Config test_config(std::string channel_library) {
  Config config;
  config.product_name = "Shell Test";
  config.identifier = "app.kilu.shelltest";
  config.local.asset = [library =
                            std::move(channel_library)](std::string_view key) -> std::optional<std::string> {
    // Built once and shared by every lookup; std::less<> lets find take the string_view key
    // directly.
    static const std::map<std::string, std::string, std::less<>> assets = {
        {"/index.html", kIndex}, {"/page.js", kPageJs}, {"/forge.html", kForgeHtml}, {"/forge.js", kForgeJs}};
    if (key == "/qwebchannel.js") return library;
    auto it = assets.find(key);
    if (it == assets.end()) return std::nullopt;
    return it->second;
  };
  // 'unsafe-inline' without 'unsafe-eval' makes the page's eval throw, and frame-src data: lets
  // page.js load its data: iframe.
  config.local.html_policy = "default-src 'self'; script-src 'self' 'unsafe-inline'; frame-src data: 'self'";
  config.permit = [](std::string_view command, const Caller& caller) -> Status {
    if (command == "denied" || caller.url.rfind("kilu://localhost/", 0) != 0) {
      return Error("Command " + std::string(command) + " not allowed by ACL");
    }
    return ok_status();
  };
  return config;
}

// A setup returning an error must end run with exit code 101 and print the message on stderr. The
// threadsafe style runs the child as a fresh process, which keeps one application per process.
// exit(3) marks a failed build so it cannot pass for 101.
TEST(ShellApp, SetupFailureEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder builder;
        builder.setup([](AppHandle) -> Status { return Error("boom"); });
        auto app = builder.build(Config{});
        if (!app) std::exit(3);
        std::exit(app->run());
      },
      testing::ExitedWithCode(101), "Failed to setup app: boom");
}

TEST(ShellApp, PagesCallsNavigationAndWindowLifecycle) {
  // Reads the channel library from Qt's resource system; the test stops here if that resource is
  // not built in.
  QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  ASSERT_TRUE(library.open(QIODevice::ReadOnly));
  std::string channel_library = library.readAll().toStdString();

  // Held by shared_ptr, so every callback that copies it keeps the record alive for as long as it
  // needs.
  auto record = std::make_shared<Record>();
  std::vector<std::thread> workers;
  Builder builder;
  builder.manage(std::make_shared<Counter>());
  builder.arguments({"shell_app_tests"});
  // Returning true means the handler took the call, whether it answers now, later or never; false
  // makes the page see "Command <name> not found".
  builder.invoke_handler([record, &workers](AppHandle app, InvokeCall& call) -> bool {
    {
      std::lock_guard lock(record->mutex);
      record->calls.push_back(call.window.label() + ":" + call.command);
    }
    if (call.command == "echo") {
      app.state<Counter>().value++;
      // A missing argument arrives as an empty object, and the window's URL here is spec.url, as
      // the report checks.
      call.resolver.resolve(Json{{"payload", call.payload}, {"url", call.window.url().value_or("")}});
    } else if (call.command == "fail") {
      call.resolver.reject("Origem não autorizada");
    } else if (call.command == "later") {
      // Answered from another thread, which also queries the window through its handle.
      workers.emplace_back([resolver = call.resolver, window = call.window, record] {
        auto minimized = window.is_minimized();
        {
          std::lock_guard lock(record->mutex);
          record->echo_from_other_thread_saw_state = minimized.ok() && !*minimized;
        }
        resolver.resolve(Json("from a worker"));
      });
    } else if (call.command == "dropped") {
      // Taken and never answered: the page still hears back once the call is gone.
    } else if (call.command == "bytes") {
      // A Uint8Array argument arrives decoded in call.bytes: 3 for [0, 255, 1].
      call.resolver.resolve(Json(call.bytes ? call.bytes->size() : 0));
    } else if (call.command == "report") {
      std::lock_guard lock(record->mutex);
      // The last call the page makes; its payload is everything the test checks below.
      record->report = call.payload;
      call.resolver.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  builder.setup([record, &workers](AppHandle app) -> Status {
    WindowSpec spec;
    spec.label = "main";
    spec.url = "kilu://localhost/";
    spec.title = "Shell";
    spec.inner_size = {640, 480};
    spec.min_inner_size = Size{320, 240};
    spec.decorations = false;
    spec.centered = true;
    // Returning false refuses the navigation, so refused.html is recorded here but never appears
    // among the page loads.
    spec.on_navigation = [record](const std::string& url) {
      std::lock_guard lock(record->mutex);
      record->navigations.push_back(url);
      return url.find("refused") == std::string::npos;
    };
    // Expected never to run: page.js calls window.open without a user gesture.
    spec.on_new_window = [record](const std::string& url) {
      std::lock_guard lock(record->mutex);
      record->new_windows.push_back(url);
    };
    spec.on_page_load = [record](WindowHandle, PageLoad kind, const std::string& url) {
      std::lock_guard lock(record->mutex);
      record->loads.push_back((kind == PageLoad::started ? "started " : "finished ") + url);
    };
    spec.on_load_finished = [record, app](WindowHandle window, LoadOutcome outcome) {
      bool done = false;
      {
        std::lock_guard lock(record->mutex);
        record->outcomes.push_back(outcome);
        done = outcome == LoadOutcome::failed;
      }
      if (done) {
        (void)window.minimize();
        // The close runs 500 ms later from the Qt event loop, not inside this hook; closing the
        // last window ends run with 0.
        QTimer::singleShot(500, [window] { (void)window.close(); });
      }
    };
    auto main = app.build_window(spec);
    // A failed build returns its error from setup, which ends the process with 101.
    KILU_TRY(main);
    app.on_window_event(*main, [record, &workers](AppHandle app, const WindowEvent& event) {
      // Another thread reads the window's state while the main thread waits for its answer: the
      // read must not wait for the main thread.
      if (event.kind == WindowEvent::Kind::resized) {
        auto w = app.get_window("main");
        bool first = false;
        {
          std::lock_guard lock(record->mutex);
          // Only the first resized event where main already reports minimised starts a worker
          // read.
          first = w && w->is_minimized().value_or(false) && !record->worker_read_while_main_waited;
        }
        if (first) {
          auto promise = std::make_shared<std::promise<std::string>>();
          auto answer = promise->get_future();
          // The worker asks through its own copy of the handle; the expected answer is "minimised,
          // not maximised, native".
          workers.emplace_back([window = *w, promise] {
            auto minimized = window.is_minimized();
            auto maximized = window.is_maximized();
            promise->set_value(std::string(minimized.ok() && *minimized ? "minimised" : "not minimised") +
                               (maximized.ok() && !*maximized ? ", not maximised" : ", maximised?") +
                               (window.native_handle() ? ", native" : ", no native window"));
          });
          // Waits up to 30 s; if the worker's queries needed this thread, they would stall and the
          // record would read "no answer while the main thread waited".
          const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
          std::lock_guard lock(record->mutex);
          record->worker_read_while_main_waited =
              answered ? answer.get() : "no answer while the main thread waited";
        }
      }
      std::lock_guard lock(record->mutex);
      if (event.kind == WindowEvent::Kind::resized) {
        if (auto w = app.get_window("main"); w && w->is_minimized().value_or(false))
          record->minimized_seen = true;
      }
      if (event.kind == WindowEvent::Kind::close_requested) record->close_requested++;
      if (event.kind == WindowEvent::Kind::destroyed) record->destroyed++;
    });

    // The forge page calls the bridge with an all-zeros token; its handler stores the forge-done
    // URL, closes the window and refuses that navigation.
    WindowSpec forge;
    forge.label = "forge";
    forge.url = "kilu://localhost/forge.html";
    forge.on_navigation = [record, app](const std::string& url) {
      if (url.find("forge-done") != std::string::npos) {
        std::lock_guard lock(record->mutex);
        record->forge_result = url;
        if (auto w = app.get_window("forge")) (void)w->close();
        return false;
      }
      return true;
    };
    KILU_TRY(app.build_window(forge));
    // A second window with the same label must fail to build; if it succeeds, setup errors and the
    // process ends with 101.
    if (app.build_window(forge).ok()) return Error("a second window with one label was built");
    return ok_status();
  });
  auto app = builder.build(test_config(channel_library));
  ASSERT_TRUE(app.ok()) << app.message();
  // A watchdog: after 120 s the loop ends with code 2, so a hang fails the code check instead of
  // blocking the test.
  QTimer::singleShot(120000, [handle = app->handle()] { handle.exit(2); });
  int code = app->run();
  // Workers are joined before the record is read and before `workers` goes out of scope.
  for (auto& worker : workers) worker.join();
  ASSERT_EQ(code, 0) << "the loop should end when the last window closes";

  std::lock_guard lock(record->mutex);
  const Json& r = record->report;
  ASSERT_TRUE(r.is_object()) << "no report from the page";
  EXPECT_EQ(r["echo"]["ok"]["payload"], (Json{{"a", 1}, {"s", "ação"}}));
  EXPECT_EQ(r["echo"]["ok"]["url"], "kilu://localhost/");
  EXPECT_EQ(r["noArgs"]["ok"]["payload"], Json::object());
  EXPECT_EQ(r["fail"], (Json{{"err", "Origem não autorizada"}}));
  // The permission message reaches the page as err; the loop below checks the handler never saw
  // this call.
  EXPECT_EQ(r["denied"], (Json{{"err", "Command denied not allowed by ACL"}}));
  // The handler returned false for this command.
  EXPECT_EQ(r["unknown"], (Json{{"err", "Command unknown not found"}}));
  EXPECT_EQ(r["later"], (Json{{"ok", "from a worker"}}));
  EXPECT_EQ(r["dropped"], (Json{{"err", "Command dropped was not answered"}}));
  EXPECT_EQ(r["bytes"], (Json{{"ok", 3}}));
  EXPECT_EQ(r["meta"], "default-src 'self'; script-src 'self' 'unsafe-inline'; frame-src data: 'self'");
  // The policy has no 'unsafe-eval'.
  EXPECT_EQ(r["evalBlocked"], true);
  EXPECT_EQ(r["frozen"], true);
  // The data: iframe sees neither the IPC object nor qt, and reading the parent's global throws,
  // which the frame reports as "blocked".
  EXPECT_EQ(r["frame"], (Json{{"ipc", "undefined"}, {"qt", "undefined"}, {"parent", "blocked"}}));
  EXPECT_TRUE(record->echo_from_other_thread_saw_state);

  // The permission check refused the call before the handler saw it; the forged call never
  // reached it either.
  for (const auto& call : record->calls) {
    EXPECT_NE(call, "main:denied");
    EXPECT_EQ(call.rfind("forge:", 0), std::string::npos) << call;
  }
  // The forged call was answered with ok=false and the permission message, URL-encoded by
  // forge.js.
  EXPECT_NE(record->forge_result.find("ok=false"), std::string::npos) << record->forge_result;
  EXPECT_NE(record->forge_result.find("not%20allowed%20by%20ACL"), std::string::npos) << record->forge_result;

  // Without a user gesture nothing asks for a window, and window.open answers null.
  EXPECT_TRUE(record->new_windows.empty());
  EXPECT_EQ(r["popup"], Json(nullptr));
  // A path that names no asset is answered with the placeholder page, under the policy.
  EXPECT_EQ(r["placeholder"], "t|true");
  // The refused navigation was asked about but is no page load; the missing page loads and fails.
  EXPECT_NE(
      std::find(record->navigations.begin(), record->navigations.end(), "kilu://localhost/refused.html"),
      record->navigations.end());
  for (const auto& load : record->loads) EXPECT_EQ(load.find("refused"), std::string::npos) << load;
  EXPECT_NE(std::find(record->loads.begin(), record->loads.end(), "started kilu://elsewhere/missing.html"),
            record->loads.end());
  // At least one load ended as cancelled.
  EXPECT_NE(std::find(record->outcomes.begin(), record->outcomes.end(), LoadOutcome::cancelled),
            record->outcomes.end());
  EXPECT_TRUE(record->minimized_seen);
  // The worker's read finished while the main thread was still waiting.
  EXPECT_EQ(record->worker_read_while_main_waited, "minimised, not maximised, native");
  EXPECT_EQ(record->close_requested, 1);
  EXPECT_EQ(record->destroyed, 1);
}

}  // namespace
}  // namespace kilu::shell
