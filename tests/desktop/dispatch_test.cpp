#include "desktop/dispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/command_registry.h"

namespace kilu::desktop {
namespace {

Result<Json> fake_reader(const Json& value) {
  if (!value.is_object() || !value.contains("ok")) return Error("missing field `ok`");
  return value;
}

TEST(Dispatch, ArgumentMessages) {
  const Json payload = Json::parse(R"({"action":"drag","aero":"yes","width":-1,"height":4294967296,
      "rate":1.5,"apps":["a.exe",3],"list":"x","flag":null,"config":[1],"record":{"no":1}})");
  auto message = [&](std::vector<CommandArgument> arguments, const Json& body = Json(), bool bytes = false) {
    auto decoded = decode_arguments("desktop_window", arguments, body.is_null() ? payload : body, bytes);
    return decoded.ok() ? std::string("ok") : decoded.message();
  };
  const std::string prefix = "invalid args `";

  EXPECT_EQ(message({arg::string("action")}, Json::object()),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
  EXPECT_EQ(message({arg::string("action")}, Json::array()),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
  EXPECT_EQ(
      message({arg::string("action")}, Json(), true),
      "invalid args `action` for command `desktop_window`: command desktop_window expected a value for key "
      "action but the IPC call used a bytes payload");
  EXPECT_EQ(
      message({arg::boolean("aero")}),
      "invalid args `aero` for command `desktop_window`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(message({arg::u32("width")}),
            "invalid args `width` for command `desktop_window`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(message({arg::u32("height")}),
            "invalid args `height` for command `desktop_window`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(
      message({arg::u32("rate")}),
      "invalid args `rate` for command `desktop_window`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(message({arg::strings("apps")}),
            "invalid args `apps` for command `desktop_window`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(
      message({arg::strings("list")}),
      "invalid args `list` for command `desktop_window`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(message({arg::optional_object("config")}),
            "invalid args `config` for command `desktop_window`: invalid type: sequence, expected a map");
  // A record's own reader gives the reason; an optional record that is absent or null is none.
  EXPECT_EQ(message({arg::optional_record("record", &fake_reader)}),
            "invalid args `record` for command `desktop_window`: missing field `ok`");
  // The first argument that fails ends decoding, in the row's order.
  EXPECT_EQ(
      message({arg::string("action"), arg::boolean("aero"), arg::u32("width")}),
      "invalid args `aero` for command `desktop_window`: invalid type: string \"yes\", expected a boolean");
  // A bytes payload fails on the first argument, optional or not; no argument, no failure.
  EXPECT_EQ(message({arg::optional_boolean("flag")}, Json(), true).substr(0, prefix.size() + 4),
            prefix + "flag");
  EXPECT_EQ(message({}, Json(), true), "ok");
}

TEST(Dispatch, DecodedValuesAreTyped) {
  const Json payload = Json::parse(
      R"({"action":"drag","width":7,"apps":["a.exe"],"flag":null,"preview":true,"record":{"ok":1},"options":{}})");
  auto decoded = decode_arguments("desktop_x",
                                  {arg::string("action"), arg::u32("width"), arg::strings("apps"),
                                   arg::optional_boolean("flag"), arg::optional_boolean("preview"),
                                   arg::optional_boolean("missing"), arg::record("record", &fake_reader),
                                   arg::optional_record("none", &fake_reader), arg::object("options")},
                                  payload, false);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  const CommandArgs& args = *decoded;
  EXPECT_EQ(args.get<std::string>("action"), "drag");
  EXPECT_EQ(args.get<std::uint32_t>("width"), 7u);
  EXPECT_EQ(args.get<std::vector<std::string>>("apps"), std::vector<std::string>{"a.exe"});
  EXPECT_EQ(args.get<std::optional<bool>>("flag"), std::nullopt);
  EXPECT_EQ(args.get<std::optional<bool>>("preview"), true);
  EXPECT_EQ(args.get<std::optional<bool>>("missing"), std::nullopt);
  EXPECT_EQ(args.get<Json>("record"), Json::parse(R"({"ok":1})"));
  EXPECT_FALSE(args.get<std::optional<Json>>("none").has_value());
  EXPECT_THROW((void)args.get<bool>("action"), std::bad_any_cast);
  EXPECT_THROW((void)args.get<std::string>("undeclared"), std::bad_any_cast);
}

TEST(Dispatch, RegistryRefusesMalformedRows) {
  CommandRegistry registry;
  SyncRun sync = [](const CommandCall&) -> CommandAnswer { return Json(nullptr); };
  AsyncRun async = [](CommandCall) -> boost::asio::awaitable<CommandAnswer> { co_return Json(nullptr); };
  EXPECT_TRUE(registry.add({"desktop_a", CommandKind::sync, CommandGuard::main, {}, sync}).ok());
  EXPECT_TRUE(registry.add({"desktop_b", CommandKind::async, CommandGuard::picker, {}, async}).ok());
  EXPECT_EQ(registry.add({"desktop_a", CommandKind::sync, CommandGuard::main, {}, sync}).message(),
            "Comando repetido");
  for (CommandRow bad :
       {CommandRow{"", CommandKind::sync, CommandGuard::main, {}, sync},
        CommandRow{"desktop_c", CommandKind::async, CommandGuard::main, {}, sync},
        CommandRow{"desktop_c", CommandKind::sync, CommandGuard::main, {}, async},
        CommandRow{"desktop_c", CommandKind::sync, CommandGuard::main, {}, SyncRun()},
        CommandRow{"desktop_c", CommandKind::sync, CommandGuard::main, {{"key", nullptr, {}}}, sync}}) {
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
