#include "desktop/dispatch.h"

#include <gtest/gtest.h>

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

Result<Json> fake_reader(const Json& value) {
  if (!value.is_object() || !value.contains("ok")) return Error("missing field `ok`");
  return value;
}

TEST(Dispatch, ArgumentMessages) {
  const Json payload = Json::parse(R"({"action":"drag","aero":"yes","width":-1,"height":4294967296,
      "rate":1.5,"apps":["a.exe",3],"list":"x","flag":null,"config":[1],"record":{"no":1}})");
  auto message = [&](const Json& body, bool bytes, const auto&... arguments) {
    auto decoded = decode_arguments("desktop_window", body.is_null() ? payload : body, bytes, arguments...);
    return decoded.ok() ? std::string("ok") : decoded.message();
  };
  const std::string prefix = "invalid args `";

  EXPECT_EQ(message(Json::object(), false, arg::string("action")),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
  EXPECT_EQ(message(Json::array(), false, arg::string("action")),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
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
  EXPECT_EQ(message(Json(), true), "ok");
}

TEST(Dispatch, DecodedValuesAreTyped) {
  const Json payload = Json::parse(
      R"({"action":"drag","width":7,"apps":["a.exe"],"flag":null,"preview":true,"record":{"ok":1},"options":{}})");
  auto decoded =
      decode_arguments("desktop_x", payload, false, arg::string("action"), arg::u32("width"),
                       arg::strings("apps"), arg::optional_boolean("flag"), arg::optional_boolean("preview"),
                       arg::optional_boolean("missing"), arg::record("record", &fake_reader),
                       arg::optional_record("none", &fake_reader), arg::object("options"));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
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
boost::asio::awaitable<CommandAnswer> async_body(CommandCall, std::string, std::uint32_t) {
  co_return Json(nullptr);
}
static_assert(SyncCommandBody<decltype(&window_body), std::string, std::optional<bool>>);
static_assert(!SyncCommandBody<decltype(&window_body), bool, std::optional<bool>>);
static_assert(!SyncCommandBody<decltype(&window_body), std::string, std::string>);
static_assert(!SyncCommandBody<decltype(&window_body), std::string>);
static_assert(!SyncCommandBody<decltype(&window_body), std::string, std::optional<bool>, bool>);
static_assert(!SyncCommandBody<decltype(&async_body), std::string, std::uint32_t>);
static_assert(AsyncCommandBody<decltype(&async_body), std::string, std::uint32_t>);
static_assert(!AsyncCommandBody<decltype(&async_body), std::vector<std::string>, std::uint32_t>);
static_assert(!AsyncCommandBody<decltype(&window_body), std::string, std::optional<bool>>);

// A row's decoder hands the body exactly the values its readers decoded, in their order.
TEST(Dispatch, RowBodyReceivesTheDecodedValues) {
  CommandRegistry registry;
  std::vector<std::string> seen;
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
  ASSERT_EQ(row->arguments.size(), 3u);
  EXPECT_EQ(row->arguments[0].key, "action");
  EXPECT_FALSE(row->arguments[0].optional);
  EXPECT_EQ(row->arguments[2].key, "flag");
  EXPECT_TRUE(row->arguments[2].optional);
  runtime::Runtime runtime;
  runtime.shutdown();
  struct NoBrowser final : BrowserLauncher {
    bool open(const std::string&) override { return false; }
  } browser;
  UpdateStartStep update_start;
  MemoryTargetState memory;
  const CommandEnvironment env{runtime, browser, update_start, memory};
  const auto& decode = std::get<SyncDecoder>(row->decode);
  for (const char* payload : {R"({"action":"drag","width":3,"flag":false})", R"({"action":"x","width":0})"}) {
    auto run = decode(Json::parse(payload), false);
    ASSERT_TRUE(run.ok()) << run.message();
    EXPECT_TRUE((*run)(CommandCall{{}, {}, env}).ok());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"drag 3 false", "x 0 none"}));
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
  EXPECT_TRUE(registry.add(sync_row("desktop_a", CommandGuard::main, sync)).ok());
  EXPECT_TRUE(registry.add(async_row("desktop_b", CommandGuard::picker, async)).ok());
  EXPECT_EQ(registry.add(sync_row("desktop_a", CommandGuard::main, sync)).message(), "Comando repetido");
  auto kind = [](CommandRow row, CommandKind kind) {
    row.kind = kind;
    return row;
  };
  for (CommandRow bad :
       {sync_row("", CommandGuard::main, sync),
        kind(sync_row("desktop_c", CommandGuard::main, sync), CommandKind::async),
        kind(async_row("desktop_c", CommandGuard::main, async), CommandKind::sync),
        CommandRow{"desktop_c", CommandKind::sync, CommandGuard::main, {}, SyncDecoder()},
        sync_row("desktop_c", CommandGuard::main, sync_with_key, arg::string("")),
        sync_row("desktop_c", CommandGuard::main, sync_with_key, Arg<std::string>{"key", nullptr})}) {
    EXPECT_EQ(registry.add(bad).message(), "Comando inválido") << bad.name;
  }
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
