#include "desktop/dispatch.h"

#include <gtest/gtest.h>

#include <set>

namespace kilu::desktop {
namespace {

TEST(Dispatch, TableHoldsTheCommandsWithTheirKindAndGuard) {
  std::set<std::string_view> names;
  int sync = 0;
  int picker = 0;
  for (const auto& info : command_table()) {
    EXPECT_TRUE(info.name.starts_with("desktop_")) << info.name;
    names.insert(info.name);
    sync += info.kind == CommandKind::sync;
    picker += info.guard == CommandGuard::picker;
  }
  EXPECT_EQ(names.size(), command_table().size());
  EXPECT_EQ(sync, 9);
  EXPECT_EQ(picker, 6);
  EXPECT_NE(find_command("desktop_state"), nullptr);
  // Names match byte for byte only.
  EXPECT_EQ(find_command("Desktop_state"), nullptr);
  EXPECT_EQ(find_command("desktop_state "), nullptr);
  EXPECT_EQ(find_command("desktop_"), nullptr);
}

TEST(Dispatch, ArgumentMessages) {
  const Json payload = Json::parse(R"({"action":"drag","aero":"yes","width":-1,"height":4294967296,
      "rate":1.5,"apps":["a.exe",3],"list":"x","flag":null,"config":[1]})");
  const Args args("desktop_window", payload, false);
  auto message = [](const auto& result) { return result.ok() ? std::string("ok") : result.message(); };
  const std::string prefix = "invalid args `";

  EXPECT_EQ(args.string("action").value_or(""), "drag");
  EXPECT_EQ(message(Args("desktop_window", Json::object(), false).string("action")),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
  EXPECT_EQ(message(Args("desktop_window", Json::array(), false).string("action")),
            "invalid args `action` for command `desktop_window`: command desktop_window missing required key "
            "action");
  EXPECT_EQ(
      message(Args("desktop_window", Json(), true).string("action")),
      "invalid args `action` for command `desktop_window`: command desktop_window expected a value for key "
      "action but the IPC call used a bytes payload");
  EXPECT_EQ(
      message(args.boolean("aero")),
      "invalid args `aero` for command `desktop_window`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(message(args.u32("width")),
            "invalid args `width` for command `desktop_window`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(message(args.u32("height")),
            "invalid args `height` for command `desktop_window`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(
      message(args.u32("rate")),
      "invalid args `rate` for command `desktop_window`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(message(args.strings("apps")),
            "invalid args `apps` for command `desktop_window`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(
      message(args.strings("list")),
      "invalid args `list` for command `desktop_window`: invalid type: string \"x\", expected a sequence");
  // Optional arguments: absent or null is none, anything else must have the right shape.
  auto flag = args.optional_boolean("flag");
  ASSERT_TRUE(flag.ok());
  EXPECT_FALSE(flag->has_value());
  auto absent = args.optional_value("room", Args::Shape::object);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(message(args.optional_value("config", Args::Shape::object)),
            "invalid args `config` for command `desktop_window`: invalid type: sequence, expected a map");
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
