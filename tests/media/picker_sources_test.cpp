/*
 * Checks list_picker_sources. It asks a PickerPlatform for monitors and windows, drops windows
 * that own_window marks or whose title is blank or not valid UTF-8, gives each listed source the
 * next native-N id from MediaState's counter, and stores them as the table that pick_source_target
 * and take_chosen_pick read. Listing needs an open pick, so tests first call open_pick, which
 * starts one through begin_pick and hands back the receiver for the caller to hold. fake_platform
 * supplies a fixed set of sources, and tests swap single callbacks in it. listed_window_title and
 * the JSON key order of PickResult are checked on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/media_state.h"
#include "media/picker_sources.h"
#include "runtime/oneshot.h"

namespace kilu::media {
namespace {

// Two monitors and five windows. Windows 2 (empty title), 3 (white space only) and 4 (own window)
// are expected to be dropped, leaving Editor and " Jogo ", whose spaces are kept. Only window 1
// has an executable name and an icon.
PickerPlatform fake_platform() {
  PickerPlatform platform;
  platform.monitors = []() -> Result<std::vector<capture::MonitorSource>> {
    return std::vector<capture::MonitorSource>{{7, "DP-1", {0, 0, 1920, 1080}, true},
                                               {8, "DP-2", {1920, 0, 1280, 1024}, false}};
  };
  platform.windows = []() -> Result<std::vector<capture::WindowSource>> {
    return std::vector<capture::WindowSource>{{1, "Editor", {}},
                                              {2, "", {}},
                                              {3, " \t\xc2\xa0\xe3\x80\x80", {}},
                                              {4, "KILU Vazaz", {}},
                                              {5, " Jogo ", {}}};
  };
  platform.own_window = [](std::uint32_t window) { return window == 4; };
  platform.executable_name = [](std::uint32_t window) {
    return window == 1 ? std::string("editor") : std::string();
  };
  platform.icon = [](std::uint32_t window) -> std::optional<std::string> {
    if (window == 1) return std::string("data:image/png;base64,AAAA");
    return std::nullopt;
  };
  return platform;
}

// Opens a pick with default Options; begin_pick must accept it, and the returned receiver stays
// with the test while it lists sources.
std::optional<runtime::OneShotReceiver<Result<PickResult>>> open_pick(MediaState& state) {
  auto [sender, receiver] = runtime::oneshot<Result<PickResult>>();
  EXPECT_TRUE(state.begin_pick(PendingPick{std::move(sender), Options{}, nullptr, {}}));
  return std::move(receiver);
}

TEST(PickerSources, ListsMonitorsThenWindowsAndReplacesTheTable) {
  MediaState state;
  // With no pick open, listing is refused with this message.
  EXPECT_EQ(list_picker_sources(state, fake_platform()).message(), "Seletor encerrado");
  auto receiver = open_pick(state);

  auto first = list_picker_sources(state, fake_platform());
  ASSERT_TRUE(first) << first.message();
  // Monitors come first, named Tela 1 and Tela 2 in order, with their width and height as the
  // application field; for example, bounds {1920, 0, 1280, 1024} give "1280 × 1024". Windows keep
  // their title and executable name, and ids run native-1 to native-4.
  EXPECT_EQ(
      dump_json(*first),
      R"([{"id":"native-1","name":"Tela 1","kind":"monitor","application":"1920 × 1080","icon":null},)"
      R"({"id":"native-2","name":"Tela 2","kind":"monitor","application":"1280 × 1024","icon":null},)"
      R"({"id":"native-3","name":"Editor","kind":"window","application":"editor","icon":"data:image/png;base64,AAAA"},)"
      R"({"id":"native-4","name":" Jogo ","kind":"window","application":"","icon":null}])");

  // A second listing takes native-5 to native-8 from the same counter and replaces the table, so
  // the first listing's ids and the never-issued native-9 are refused.
  auto second = list_picker_sources(state, fake_platform());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0]["id"], "native-5");
  for (const char* gone : {"native-1", "native-4", "native-9"}) {
    EXPECT_EQ(state.pick_source_target(gone).message(), "Janela indisponível") << gone;
  }
  for (const char* kept : {"native-6", "native-7"}) EXPECT_TRUE(state.pick_source_target(kept)) << kept;
  // native-5 is the first item again, monitor 7, so it resolves to platform id 7 as a monitor
  // rather than a window.
  const auto monitor = state.pick_source_target("native-5");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->id == 7 && !monitor->is_window);
  // native-8 is the fourth item, the " Jogo " window, whose display name is kept untrimmed.
  const auto chosen = state.take_chosen_pick("native-8");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->source.display_name, " Jogo ");
}

// A window is offered only under a title that is valid UTF-8 and not blank.
TEST(PickerSources, WindowTitleFilter) {
  const struct {
    const char* title;
    bool listed;
  } cases[] = {
      {"Editor", true},
      {"Sala — reunião \xf0\x9f\x8e\xae", true},             // U+2014 and an emoji, 4 bytes
      {"\xed\x9f\xbf \xef\xbf\xbd \xf4\x8f\xbf\xbf", true},  // U+D7FF, U+FFFD, U+10FFFF
      {"", false},
      {" \t\xc2\xa0\xe3\x80\x80", false},  // white space only
      {"Latin-1 \xe9t\xe9", false},        // ISO 8859-1 bytes
      {"cut \xe2\x80", false},             // a character cut short
      {"\x80 stray", false},               // a continuation byte alone
      {"\xc0\xaf overlong", false},        // "/" in two bytes
      {"\xe0\x80\xaf overlong", false},    // "/" in three bytes
      {"\xed\xa0\x80 surrogate", false},   // U+D800
      {"\xf4\x90\x80\x80 beyond", false},  // U+110000
      {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(listed_window_title(c.title), c.listed);
  }
  // And in the listing: the window with an invalid title is left out, the others stay in order.
  MediaState state;
  auto receiver = open_pick(state);
  auto platform = fake_platform();
  // Window 2's title ends in the single byte 0xe9, which is invalid as UTF-8, so only that window
  // is left out.
  platform.windows = []() -> Result<std::vector<capture::WindowSource>> {
    return std::vector<capture::WindowSource>{{1, "Editor", {}}, {2, "Jogo \xe9", {}}, {5, "Jogo", {}}};
  };
  auto listed = list_picker_sources(state, platform);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& item : *listed) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Tela 1", "Tela 2", "Editor", "Jogo"}));
}

// After a good listing fills the table, a failing window enumeration returns the platform's
// message unchanged and empties the table, so the earlier ids are refused too.
TEST(PickerSources, AFailedEnumerationLeavesTheTableEmpty) {
  MediaState state;
  auto receiver = open_pick(state);
  ASSERT_TRUE(list_picker_sources(state, fake_platform()));
  auto platform = fake_platform();
  platform.windows = []() -> Result<std::vector<capture::WindowSource>> { return Error("X indisponível"); };
  EXPECT_EQ(list_picker_sources(state, platform).message(), "X indisponível");
  for (const char* id : {"native-1", "native-2", "native-3"}) {
    EXPECT_EQ(state.pick_source_target(id).message(), "Janela indisponível") << id;
  }
}

// Keys come out as session, hasAudio, sourceName, codecs, and each codec kind is written as its
// video mime type.
TEST(PickerSources, PickResultKeepsItsKeyOrder) {
  PickResult result{"native-9", true, "Tela 1", {capture::CodecKind::h264, capture::CodecKind::av1}};
  EXPECT_EQ(
      dump_json(to_json(result)),
      R"({"session":"native-9","hasAudio":true,"sourceName":"Tela 1","codecs":["video/H264","video/AV1"]})");
}

}  // namespace
}  // namespace kilu::media
