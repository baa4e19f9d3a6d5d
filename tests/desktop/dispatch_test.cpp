/*
 * Tests the command dispatch layer. decode_arguments turns a JSON payload into a typed tuple
 * through arg readers, and compile-time concepts match a body's parameters to its row's readers.
 * The registry checks and stores rows, and guards check the main and picker windows. Rows made by
 * sync_row, async_row and ordered_row hold a decoder in row.decode, either a SyncDecoder or an
 * AsyncDecoder, which returns a bound run. Calling the run with a CommandCall gives the answer
 * directly, or for asynchronous and ordered rows an awaitable that is driven on a
 * runtime::Runtime. The ordered test checks when a body's code runs relative to those calls.
 */
#include "desktop/dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <set>
#include <tuple>
#include <type_traits>

#include "desktop/command_registry.h"
#include "desktop/commands.h"
#include "desktop/desktop_state.h"
#include "desktop/navigation.h"
#include "runtime/runtime.h"

namespace kilu::desktop {
namespace {

// Stands in for a record reader. It accepts any object that has an "ok" key and returns it
// unchanged. Anything else fails with a reason that decode_arguments is expected to pass on after
// its prefix.
Result<Json> fake_reader(const Json& value) {
  if (!value.is_object() || !value.contains("ok")) return Error("missing field `ok`");
  return value;
}

TEST(Dispatch, ArgumentMessages) {
  // Each key holds the wrong kind of value for the reader tried on it. For example, -1 and
  // 4294967296 (2^32, one past the largest u32) are outside the u32 range, and 1.5 is not an
  // integer.
  const Json payload = Json::parse(R"({"action":"drag","aero":"yes","width":-1,"height":4294967296,
      "rate":1.5,"apps":["a.exe",3],"list":"x","flag":null,"config":[1],"record":{"no":1}})");
  // A null body selects the shared payload. The bytes flag stands for an IPC call made with a
  // bytes payload. The result is "ok" or the decoding error.
  auto message = [&](const Json& body, bool bytes, const auto&... arguments) {
    auto decoded = decode_arguments("desktop_window", body.is_null() ? payload : body, bytes, arguments...);
    return decoded.ok() ? std::string("ok") : decoded.message();
  };
  const std::string prefix = "invalid args `";

  EXPECT_EQ(message(Json::object(), false, arg::string("action")),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
  // A body that is not an object, such as an array, gets the same missing-key message as an object
  // without the key.
  EXPECT_EQ(message(Json::array(), false, arg::string("action")),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
  // With a bytes payload the key cannot be read at all, whatever the body holds.
  EXPECT_EQ(
      message(Json(), true, arg::string("action")),
      "invalid args `action` for command `desktop_window`: command desktop_window expected a value for key "
      "action but the IPC call used a bytes payload");
  EXPECT_EQ(
      message(Json(), false, arg::boolean("aero")),
      "invalid args `aero` for command `desktop_window`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(message(Json(), false, arg::u32("width")),
            "invalid args `width` for command `desktop_window`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(message(Json(), false, arg::u32("height")),
            "invalid args `height` for command `desktop_window`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(
      message(Json(), false, arg::u32("rate")),
      "invalid args `rate` for command `desktop_window`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(message(Json(), false, arg::strings("apps")),
            "invalid args `apps` for command `desktop_window`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(
      message(Json(), false, arg::strings("list")),
      "invalid args `list` for command `desktop_window`: invalid type: string \"x\", expected a sequence");
  // optional_object still refuses a value of the wrong type; only a missing or null value would
  // count as absent.
  EXPECT_EQ(message(Json(), false, arg::optional_object("config")),
            "invalid args `config` for command `desktop_window`: invalid type: sequence, expected a map");
  // A record's own reader gives the reason; an optional record that is absent or null is none.
  EXPECT_EQ(message(Json(), false, arg::optional_record("record", &fake_reader)),
            "invalid args `record` for command `desktop_window`: missing field `ok`");
  // The first argument that fails ends decoding, in the row's order.
  EXPECT_EQ(
      message(Json(), false, arg::string("action"), arg::boolean("aero"), arg::u32("width")),
      "invalid args `aero` for command `desktop_window`: invalid type: string \"yes\", expected a boolean");
  // A bytes payload fails on the first argument, optional or not; no argument, no failure.
  EXPECT_EQ(message(Json(), true, arg::optional_boolean("flag")).substr(0, prefix.size() + 4),
            prefix + "flag");
  // With no arguments a bytes payload is accepted, since nothing has to be read from it.
  EXPECT_EQ(message(Json(), true), "ok");
}

TEST(Dispatch, DecodedValuesAreTyped) {
  // "flag" is null and "missing" is absent, and both must decode to nullopt. "record" passes
  // fake_reader.
  const Json payload = Json::parse(
      R"({"action":"drag","width":7,"apps":["a.exe"],"flag":null,"preview":true,"record":{"ok":1},"options":{}})");
  auto decoded =
      decode_arguments("desktop_x", payload, false, arg::string("action"), arg::u32("width"),
                       arg::strings("apps"), arg::optional_boolean("flag"), arg::optional_boolean("preview"),
                       arg::optional_boolean("missing"), arg::record("record", &fake_reader),
                       arg::optional_record("none", &fake_reader), arg::object("options"));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  // Each reader adds its own type to the tuple, in order. Records and objects become Json, and
  // optional_record becomes optional<Json>.
  static_assert(
      std::is_same_v<std::remove_cvref_t<decltype(*decoded)>,
                     std::tuple<std::string, std::uint32_t, std::vector<std::string>, std::optional<bool>,
                                std::optional<bool>, std::optional<bool>, Json, std::optional<Json>, Json>>);
  const auto& [action, width, apps, flag, preview, missing, record, none, options] = *decoded;
  EXPECT_EQ(action, "drag");
  EXPECT_EQ(width, 7u);
  EXPECT_EQ(apps, std::vector<std::string>{"a.exe"});
  EXPECT_EQ(flag, std::nullopt);
  EXPECT_EQ(preview, true);
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_EQ(record, Json::parse(R"({"ok":1})"));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(options, Json::object());
}

// A body is checked against its row's readers when the row is built: a parameter of another type
// than its reader's, a missing or an extra one does not compile.
CommandAnswer window_body(const CommandCall&, const std::string&, std::optional<bool>) {
  return Json(nullptr);
}
// A coroutine body returning an awaitable. The concepts below count it as asynchronous only, never
// synchronous or ordered.
boost::asio::awaitable<CommandAnswer> async_body(CommandCall, std::string, std::uint32_t) {
  co_return Json(nullptr);
}
// The reader types must match the parameters after the CommandCall one for one, in type, count and
// order. The following asserts break each of these in turn.
static_assert(SyncCommandBody<decltype(&window_body), std::string, std::optional<bool>>);
static_assert(!SyncCommandBody<decltype(&window_body), bool, std::optional<bool>>);
static_assert(!SyncCommandBody<decltype(&window_body), std::string, std::string>);
static_assert(!SyncCommandBody<decltype(&window_body), std::string>);
static_assert(!SyncCommandBody<decltype(&window_body), std::string, std::optional<bool>, bool>);
static_assert(!SyncCommandBody<decltype(&async_body), std::string, std::uint32_t>);
static_assert(AsyncCommandBody<decltype(&async_body), std::string, std::uint32_t>);
static_assert(!AsyncCommandBody<decltype(&async_body), std::vector<std::string>, std::uint32_t>);
static_assert(!AsyncCommandBody<decltype(&window_body), std::string, std::optional<bool>>);

// An ordered body returns an AnswerWait, which no coroutine can return: a body that would start
// suspended and run nothing when the dispatcher calls it does not make an ordered row.
AnswerWait ordered_body(const CommandCall&, std::string, std::uint32_t) {
  return AnswerWait(Json(nullptr));
}
// A coroutine lambda would start suspended and run nothing when called, so it must not pass as an
// ordered body.
constexpr auto coroutine_lambda =
    [](const CommandCall&, std::string) -> boost::asio::awaitable<CommandAnswer> { co_return Json(nullptr); };
static_assert(OrderedCommandBody<decltype(&ordered_body), std::string, std::uint32_t>);
static_assert(!OrderedCommandBody<decltype(&ordered_body), std::string>);
static_assert(!OrderedCommandBody<decltype(&ordered_body), std::uint32_t, std::string>);
static_assert(!OrderedCommandBody<decltype(&async_body), std::string, std::uint32_t>);
static_assert(!OrderedCommandBody<decltype(coroutine_lambda), std::string>);
static_assert(!OrderedCommandBody<decltype(&window_body), std::string, std::optional<bool>>);
// Checks on the call's result type that an AnswerWait is not a coroutine result, which keeps
// ordered and asynchronous bodies apart.
static_assert(!CoroutineResult<
              std::invoke_result_t<decltype(&ordered_body), const CommandCall&, std::string, std::uint32_t>>);

// Answers with its text only once awaited. Ordered bodies use it below to return a wait that
// completes later.
boost::asio::awaitable<CommandAnswer> echo(std::string text) {
  co_return Json(std::move(text));
}

// What a command's call lends its body, with no browser to open.
struct TestEnvironment {
  // Reports every open as failed and opens nothing.
  struct NoBrowser final : BrowserLauncher {
    bool open(const std::string&) override { return false; }
  };
  // env is declared after browser, update_start and memory, so those members are built before env
  // is built from them.
  explicit TestEnvironment(runtime::Runtime& runtime) : env{runtime, browser, update_start, memory} {}
  NoBrowser browser;
  UpdateStartStep update_start;
  MemoryTargetState memory;
  const CommandEnvironment env;
};

// The runs of one row's calls, made as the dispatcher makes them on the main thread; then the
// answers, awaited on a runtime in the reverse order.
std::vector<std::string> run_calls(const CommandRow& row, const std::vector<std::string>& actions,
                                   const std::function<void(const std::string&)>& after_each) {
  // The runtime, the environment and the runs all live in this frame until every answer has been
  // collected.
  runtime::Runtime runtime;
  const TestEnvironment test_env(runtime);
  const CommandEnvironment& env = test_env.env;
  // As in the dispatcher, each bound body outlives its wait.
  std::vector<AsyncRun> runs;
  std::vector<boost::asio::awaitable<CommandAnswer>> waits;
  for (const auto& action : actions) {
    // Ordered and asynchronous rows both decode through an AsyncDecoder here. std::get would throw
    // for a row holding a SyncDecoder.
    auto run = std::get<AsyncDecoder>(row.decode)(Json{{"action", action}}, false);
    EXPECT_TRUE(run.ok()) << run.message();
    // A failed decode is counted by the EXPECT above, and that action is skipped.
    if (!run) continue;
    runs.push_back(std::move(run).value());
    // The run is called at once, as the dispatcher does. For an ordered row the whole body runs
    // inside this call.
    waits.push_back(runs.back()(CommandCall{{}, {}, env}));
    // Lets the test inspect the state right after each call and before the next one.
    after_each(action);
  }
  std::vector<std::string> answers;
  // Waits are awaited in reverse order to show that each answer belongs to its own call, not to
  // the await order.
  for (auto wait = waits.rbegin(); wait != waits.rend(); ++wait) {
    // Turns an answer into its string, or an error into its message.
    auto text = [](boost::asio::awaitable<CommandAnswer> wait) -> boost::asio::awaitable<std::string> {
      auto answer = co_await std::move(wait);
      co_return answer ? answer->get<std::string>() : answer.message();
    };
    answers.push_back(
        boost::asio::co_spawn(runtime.executor(), text(std::move(*wait)), boost::asio::use_future).get());
  }
  return answers;
}

// An ordered row's body runs whole when its call's run is made, on the calling thread and in the
// order of the calls, before any task runs; the waits it returned answer later, each its own call,
// whatever order they are awaited in. An asynchronous row's coroutine body does nothing at the call.
TEST(Dispatch, OrderedBodiesRunWholeAtTheCallInCallOrder) {
  // "configure" appears twice, and "edit" makes the body answer with an error straight away.
  const std::vector<std::string> actions = {"configure", "room", "read", "configure", "edit"};
  std::vector<std::string> steps;
  CommandRegistry registry;
  ASSERT_TRUE(registry
                  .add(ordered_row(
                      "desktop_ordered", CommandGuard::main,
                      [&steps](const CommandCall&, std::string action) {
                        steps.push_back(action);
                        // The error answer is wrapped in an AnswerWait without any coroutine, so
                        // it is ready at once.
                        if (action == "edit") return AnswerWait(CommandAnswer(Error("Ação inválida")));
                        return AnswerWait(echo(std::move(action)));
                      },
                      arg::string("action")))
                  .ok());
  ASSERT_TRUE(registry
                  .add(async_row(
                      "desktop_async", CommandGuard::main,
                      [&steps](CommandCall, std::string action) -> boost::asio::awaitable<CommandAnswer> {
                        steps.push_back("async " + action);
                        co_return Json(action);
                      },
                      arg::string("action")))
                  .ok());
  const CommandRow* ordered = registry.find("desktop_ordered");
  ASSERT_NE(ordered, nullptr);
  EXPECT_EQ(ordered->kind, CommandKind::ordered);

  std::size_t made = 0;
  auto answers = run_calls(*ordered, actions, [&](const std::string& action) {
    ++made;
    // The recorded steps must already equal the number of calls made, which proves the body ran
    // inside the call.
    ASSERT_EQ(steps.size(), made) << "the body of call " << made << " has not run at its call";
    EXPECT_EQ(steps.back(), action);
  });
  EXPECT_EQ(steps, actions);
  // Answers arrive in reverse call order: edit, configure, read, room, configure, with edit's
  // error message in first place.
  EXPECT_EQ(answers, (std::vector<std::string>{"Ação inválida", "configure", "read", "room", "configure"}));

  steps.clear();
  // For the asynchronous row nothing is recorded during the calls. The bodies run only when
  // awaited, which here means in reverse order.
  answers = run_calls(*registry.find("desktop_async"), {"read", "edit"},
                      [&](const std::string&) { EXPECT_TRUE(steps.empty()); });
  EXPECT_EQ(answers, (std::vector<std::string>{"edit", "read"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"async edit", "async read"}));
}

// A row's decoder hands the body exactly the values its readers decoded, in their order.
TEST(Dispatch, RowBodyReceivesTheDecodedValues) {
  CommandRegistry registry;
  std::vector<std::string> seen;
  // Records each call's decoded values as text, writing "none" for an absent flag.
  auto body = [&seen](const CommandCall&, const std::string& action, std::uint32_t width,
                      const std::optional<bool>& flag) -> CommandAnswer {
    seen.push_back(action + " " + std::to_string(width) + " " + (flag ? (*flag ? "true" : "false") : "none"));
    return Json(width);
  };
  ASSERT_TRUE(registry
                  .add(sync_row("desktop_a", CommandGuard::main, body, arg::string("action"),
                                arg::u32("width"), arg::optional_boolean("flag")))
                  .ok());
  const CommandRow* row = registry.find("desktop_a");
  ASSERT_NE(row, nullptr);
  // The row keeps one entry per reader, with its key and whether it is optional, in declaration
  // order.
  ASSERT_EQ(row->arguments.size(), 3u);
  EXPECT_EQ(row->arguments[0].key, "action");
  EXPECT_FALSE(row->arguments[0].optional);
  EXPECT_EQ(row->arguments[2].key, "flag");
  EXPECT_TRUE(row->arguments[2].optional);
  runtime::Runtime runtime;
  // The runtime is shut down before use. These synchronous bodies are expected to answer without
  // it.
  runtime.shutdown();
  const TestEnvironment test_env(runtime);
  const CommandEnvironment& env = test_env.env;
  const auto& decode = std::get<SyncDecoder>(row->decode);
  for (const char* payload : {R"({"action":"drag","width":3,"flag":false})", R"({"action":"x","width":0})"}) {
    auto run = decode(Json::parse(payload), false);
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_TRUE((*run)(CommandCall{{}, {}, env}).ok());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"drag 3 false", "x 0 none"}));
  // A string where a u32 is expected is refused at decoding, so the body never runs and seen keeps
  // its two entries.
  auto refused = decode(Json::parse(R"({"action":"drag","width":"3"})"), false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "invalid args `width` for command `desktop_a`: invalid type: string \"3\", expected u32");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Dispatch, RegistryRefusesMalformedRows) {
  CommandRegistry registry;
  auto sync = [](const CommandCall&) -> CommandAnswer { return Json(nullptr); };
  auto sync_with_key = [](const CommandCall&, const std::string&) -> CommandAnswer { return Json(nullptr); };
  auto async = [](CommandCall) -> boost::asio::awaitable<CommandAnswer> { co_return Json(nullptr); };
  auto ordered = [](const CommandCall&) { return AnswerWait(Json(nullptr)); };
  EXPECT_TRUE(registry.add(sync_row("desktop_a", CommandGuard::main, sync)).ok());
  EXPECT_TRUE(registry.add(async_row("desktop_b", CommandGuard::picker, async)).ok());
  // A second row with a name already taken is refused, and the first row stays.
  EXPECT_EQ(registry.add(sync_row("desktop_a", CommandGuard::main, sync)).message(), "Comando repetido");
  // Copies a row with a different kind, so the kind no longer matches the decoder the row was
  // built with.
  auto kind = [](CommandRow row, CommandKind kind) {
    row.kind = kind;
    return row;
  };
  // Refused rows: an empty name, every mismatch between kind and decoder, an empty SyncDecoder, an
  // argument with an empty key, and an argument with a null reader.
  for (CommandRow bad :
       {sync_row("", CommandGuard::main, sync),
        kind(sync_row("desktop_c", CommandGuard::main, sync), CommandKind::async),
        kind(async_row("desktop_c", CommandGuard::main, async), CommandKind::sync),
        kind(ordered_row("desktop_c", CommandGuard::main, ordered), CommandKind::sync),
        kind(sync_row("desktop_c", CommandGuard::main, sync), CommandKind::ordered),
        CommandRow{"desktop_c", CommandKind::sync, CommandGuard::main, {}, SyncDecoder()},
        sync_row("desktop_c", CommandGuard::main, sync_with_key, arg::string("")),
        sync_row("desktop_c", CommandGuard::main, sync_with_key, Arg<std::string>{"key", nullptr})}) {
    EXPECT_EQ(registry.add(bad).message(), "Comando inválido") << bad.name;
  }
  // Only the two rows accepted at first are stored; refused rows leave no trace.
  EXPECT_EQ(registry.size(), 2u);
  // Names match byte for byte only.
  EXPECT_NE(registry.find("desktop_a"), nullptr);
  EXPECT_EQ(registry.find("Desktop_a"), nullptr);
  EXPECT_EQ(registry.find("desktop_a "), nullptr);
  EXPECT_EQ(registry.find("desktop_"), nullptr);
}

TEST(Dispatch, MainWindowGuard) {
  const Result<std::string> unreadable = Error("no page loaded");
  struct Case {
    const char* label;
    Result<std::string> url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"main", std::string("https://vazaz.kilu.app/"), nullptr},
      {"main", std::string("https://vazaz.kilu.app/sala/KILU-ABC123?x#y"), nullptr},
      {"main", std::string("kilu://localhost/offline.html"), nullptr},
      {"main", std::string("kilu://localhost/offline.html?retry=1"), "Origem não autorizada"},
      {"main", std::string("kilu://localhost/index.html"), "Origem não autorizada"},
      {"main", std::string("https://evil.example/"), "Origem não autorizada"},
      {"main", std::string("http://vazaz.kilu.app/"), "Origem não autorizada"},
      {"capture", std::string("https://vazaz.kilu.app/"), "Origem não autorizada"},
      {"main", unreadable, "Página indisponível"},
      {"Main", unreadable, "Origem não autorizada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url.value_or("(unreadable)"));
    Status status = check_main_origin(c.label, c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.message(), c.error);
    }
  }
}

TEST(Dispatch, PickerGuard) {
  // Only the exact capture page under the label "capture" passes. A query, a fragment, another
  // page, another label or an unreadable address all get the same refusal.
  EXPECT_TRUE(check_picker_origin("capture", std::string("kilu://localhost/capture.html")).ok());
  for (const auto& [label, url] :
       std::vector<std::pair<std::string, std::string>>{{"capture", "kilu://localhost/capture.html?x"},
                                                        {"capture", "kilu://localhost/capture.html#x"},
                                                        {"capture", "kilu://localhost/offline.html"},
                                                        {"main", "kilu://localhost/capture.html"}}) {
    Status status = check_picker_origin(label, url);
    ASSERT_FALSE(status.ok()) << label << " " << url;
    EXPECT_EQ(status.message(), "Seletor não autorizado");
  }
  EXPECT_EQ(check_picker_origin("capture", Error("gone")).message(), "Seletor não autorizado");
}

}  // namespace
}  // namespace kilu::desktop
