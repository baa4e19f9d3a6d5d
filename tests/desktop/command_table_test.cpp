// The rows the subsystems register are exactly the command table: names, kinds, guards and the
// page arguments in decoding order, with their optional ones.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>

#include "desktop/commands.h"
#include "desktop/desktop_state.h"
#include "desktop/navigation.h"
#include "runtime/runtime.h"

namespace kilu::desktop {
namespace {

// The size check and the lookup of each name together pin the whole registry: a row added, removed
// or renamed in register_program_commands fails here, and so does any change of a row's kind,
// guard or argument keys.
TEST(CommandTable, RegisteredRowsMatchTheTable) {
  using K = CommandKind;
  using G = CommandGuard;
  // The keys are listed in the order the decoder reads them. Optional keys carry a "?" suffix, so
  // required and optional keys compare in one vector.
  struct Expected {
    K kind;
    G guard;
    std::vector<std::string> arguments;  // "?" marks an optional one
  };
  // In this table, only desktop_overlay is ordered. The six rows from desktop_media_sources to
  // desktop_media_picker_window use the picker guard, and all other rows use main.
  const std::map<std::string, Expected> table = {
      {"desktop_state", {K::sync, G::main, {}}},
      {"desktop_window", {K::sync, G::main, {"action"}}},
      {"desktop_material", {K::sync, G::main, {"aero"}}},
      {"desktop_open_web", {K::sync, G::main, {"url"}}},
      {"desktop_hardware", {K::async, G::main, {}}},
      {"desktop_overlay", {K::ordered, G::main, {"action", "config?", "room?"}}},
      {"desktop_overlay_frame", {K::sync, G::main, {"source", "width", "height", "rgba"}}},
      {"desktop_update_check", {K::async, G::main, {}}},
      {"desktop_update_install", {K::async, G::main, {}}},
      {"desktop_media_pick", {K::async, G::main, {"options"}}},
      {"desktop_media_answer", {K::async, G::main, {"session", "peer", "sdp", "iceServers", "preview?"}}},
      {"desktop_media_candidate", {K::async, G::main, {"session", "peer", "candidate"}}},
      {"desktop_media_close_peer", {K::async, G::main, {"session", "peer"}}},
      {"desktop_media_stats", {K::async, G::main, {"session", "peer"}}},
      {"desktop_media_visibility", {K::async, G::main, {"session", "visible"}}},
      {"desktop_media_quality", {K::async, G::main, {"session", "options"}}},
      {"desktop_media_stop", {K::async, G::main, {"session"}}},
      {"desktop_media_sources", {K::sync, G::picker, {}}},
      {"desktop_media_thumbnail", {K::async, G::picker, {"source"}}},
      {"desktop_media_audio_apps", {K::async, G::picker, {}}},
      {"desktop_media_audio_exclude", {K::sync, G::picker, {"applications"}}},
      {"desktop_media_select", {K::async, G::picker, {"source", "audio"}}},
      {"desktop_media_picker_window", {K::sync, G::picker, {"action"}}},
  };
  CommandRegistry registry;
  ASSERT_TRUE(register_program_commands(registry).ok());
  // Equal sizes, plus every expected name being found, mean the registry has no row outside the
  // table.
  ASSERT_EQ(registry.size(), table.size());
  for (const auto& [name, expected] : table) {
    SCOPED_TRACE(name);
    const CommandRow* row = registry.find(name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, expected.kind);
    EXPECT_EQ(row->guard, expected.guard);
    std::vector<std::string> keys;
    // Each key is rebuilt with the table's "?" marking, e.g. desktop_overlay gives {"action",
    // "config?", "room?"}.
    for (const auto& argument : row->arguments) keys.push_back(argument.key + (argument.optional ? "?" : ""));
    EXPECT_EQ(keys, expected.arguments);
  }
  // The hardware report, the updater and the overlay name their own answer for a task that ends
  // without one.
  EXPECT_EQ(registry.find("desktop_hardware")->unanswered, "Não foi possível consultar a GPU.");
  // These lookups are dereferenced without a null check because the loop above has already
  // asserted that every name exists.
  EXPECT_EQ(registry.find("desktop_update_check")->unanswered, "Não foi possível conferir a atualização");
  EXPECT_EQ(registry.find("desktop_update_install")->unanswered, "Não foi possível aplicar a atualização");
  EXPECT_EQ(registry.find("desktop_overlay")->unanswered, "A sobreposição não respondeu");
}

// This launcher only fills the CommandEnvironment. open returns false for any address.
class NoBrowser final : public BrowserLauncher {
 public:
  bool open(const std::string&) override { return false; }
};

// A check or an install that starts while the program's exit stops the runtime finds its blocking
// work refused, and answers with its own sentence.
TEST(CommandTable, UpdateRowsInterruptedByTheExitAnswerTheirSentence) {
  CommandRegistry registry;
  ASSERT_TRUE(register_program_commands(registry).ok());
  // The runtime is shut down before use, so the update rows' blocking work is refused, as during
  // the program's exit.
  runtime::Runtime stopped;
  stopped.shutdown();
  NoBrowser browser;
  UpdateStartStep update_start;
  MemoryTargetState memory;
  // The environment's fields are, in order: runtime, browser, update step and memory target.
  const CommandEnvironment environment{stopped, browser, update_start, memory};
  for (const auto& [name, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"desktop_update_check", "Não foi possível conferir a atualização"},
           {"desktop_update_install", "Não foi possível aplicar a atualização"}}) {
    SCOPED_TRACE(name);
    const CommandRow* row = registry.find(name);
    ASSERT_NE(row, nullptr);
    // Each row gets a fresh io_context, so one row's coroutine cannot leave work for the next.
    boost::asio::io_context context;
    std::optional<CommandAnswer> answer;
    auto task = [&]() -> boost::asio::awaitable<void> {
      // An async row's decoder takes the JSON arguments and a flag, here false. It returns either
      // an error answer or a callable that yields the body's awaitable. Null decodes here because
      // these rows take no arguments.
      auto run = std::get<AsyncDecoder>(row->decode)(Json(nullptr), false);
      if (!run) {
        answer = run.error();
        co_return;
      }
      // co_await runs the row's body on this context, with the test's environment in the
      // CommandCall.
      answer = co_await run.value()(CommandCall{{}, {}, environment});
    };
    bool failed = false;
    // The completion handler records whether the coroutine ended by throwing. The row must turn
    // the refused work into an answer instead.
    boost::asio::co_spawn(context, task(), [&](std::exception_ptr thrown) { failed = thrown != nullptr; });
    context.run();
    EXPECT_FALSE(failed);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->message(), sentence);
  }
}

// The peer and quality rows read their records with the media side's readers: the reason of a
// refusal names the record.
TEST(CommandTable, PeerRowsDecodeTheirRecords) {
  CommandRegistry registry;
  ASSERT_TRUE(register_media_commands(registry));
  // A row to decode, its JSON payload, and the text its refusal must contain.
  struct Case {
    const char* command;
    const char* payload;
    const char* reason;  // empty: decodes
  };
  // The refused cases are: an ICE url given as a number, iceServers as an object instead of an
  // array, a candidate record without its "candidate" key, and quality options with three elements
  // instead of four.
  const Case cases[] = {
      {"desktop_media_answer", R"({"session":"s","peer":"p","sdp":"v=0","iceServers":[{"urls":"stun:a"}]})",
       ""},
      {"desktop_media_answer", R"({"session":"s","peer":"p","sdp":"v=0","iceServers":[{"urls":5}]})",
       "IceUrls"},
      {"desktop_media_answer", R"({"session":"s","peer":"p","sdp":"v=0","iceServers":{}})", "iceServers"},
      {"desktop_media_candidate",
       R"({"session":"s","peer":"p","candidate":{"candidate":"c","sdpMLineIndex":null}})", ""},
      {"desktop_media_candidate", R"({"session":"s","peer":"p","candidate":{"sdpMid":"0"}})", "candidate"},
      {"desktop_media_quality", R"({"session":"s","options":[1080,60,8000000,true]})", ""},
      {"desktop_media_quality", R"({"session":"s","options":[1080,60,8000000]})", "Options"},
  };
  for (const auto& c : cases) {
    const CommandRow* row = registry.find(c.command);
    ASSERT_NE(row, nullptr);
    // Only decoding runs here, with no environment, so the bodies never execute.
    const auto decoded = std::get<AsyncDecoder>(row->decode)(Json::parse(c.payload), false);
    // The check tests whether reason is an empty C string, which means the case must decode.
    if (*c.reason == 0) {
      EXPECT_TRUE(decoded) << c.payload << ": " << decoded.message();
    } else {
      ASSERT_FALSE(decoded) << c.payload;
      // The reason is matched as a substring, so the rest of the message may change without
      // failing the test.
      EXPECT_NE(decoded.message().find(c.reason), std::string::npos) << decoded.message();
    }
  }
}

// The answer of desktop_state and the detail of kilu:desktop-state.
TEST(DesktopState, WritesTheSnapshotInItsKeyOrder) {
  // The fields are, in order: maximized, fullscreen, focused, minimized, memory target and
  // version. The expected text fixes the key order, so output with the keys sorted would fail.
  const DesktopState state{true, false, true, false, "low", "0.2.13"};
  EXPECT_EQ(dump_json(to_json(state)),
            R"({"maximized":true,"fullscreen":false,"focused":true,"minimized":false,"memoryTarget":"low",)"
            R"("version":"0.2.13"})");
}

}  // namespace
}  // namespace kilu::desktop
