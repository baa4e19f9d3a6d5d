// The commands as data: each desktop_ command is one row {name, kind, guard, arguments, run} that
// its subsystem adds to the registry (register_shell_commands, register_update_commands,
// register_overlay_commands, register_media_commands), the way the WebRTC stack registers its
// interceptors. A new command is one new row; nothing else changes.
//
// For each call the dispatcher (dispatch.h) finds the row by name, decodes the row's arguments in
// order with the messages below, applies the row's guard as the first step of the body and runs
// it: a synchronous row at once on the main thread, an asynchronous row as a task of the runtime.
//
// Threads: the registry is filled before the application runs and only read afterwards, from the
// main thread and the runtime's threads; it outlives every call.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/shell.h"

namespace kilu::runtime {
class Runtime;
}

namespace kilu::desktop {

class BrowserLauncher;

enum class CommandKind { sync, async };
// main: check_main_origin; picker: check_picker_origin (dispatch.h).
enum class CommandGuard { main, picker };

// One page argument: its key, the reader of a present value (its error text is the reason of the
// decoder's message) and, for an optional argument, the value it decodes as when absent or null.
struct CommandArgument {
  std::string key;
  std::function<Result<std::any>(const Json& value)> read;
  std::any none;  // empty: the argument is required

  bool optional() const { return none.has_value(); }
};

// The argument readers of the command table. A required argument reads as T, an optional one as
// std::optional<T>.
namespace arg {
CommandArgument string(std::string key);            // std::string
CommandArgument boolean(std::string key);           // bool
CommandArgument u32(std::string key);               // std::uint32_t
CommandArgument strings(std::string key);           // std::vector<std::string>
CommandArgument object(std::string key);            // Json, an object
CommandArgument array(std::string key);             // Json, an array
CommandArgument optional_boolean(std::string key);  // std::optional<bool>
CommandArgument optional_object(std::string key);   // std::optional<Json>, an object

// A record read by its own reader (whose error text is the reason): T, or std::optional<T>.
template <class T>
CommandArgument record(std::string key, Result<T> (*reader)(const Json&)) {
  return {std::move(key), [reader](const Json& value) -> Result<std::any> {
            auto read = reader(value);
            if (!read) return read.error();
            return std::any(std::move(read).value());
          }};
}
template <class T>
CommandArgument optional_record(std::string key, Result<T> (*reader)(const Json&)) {
  return {std::move(key),
          [reader](const Json& value) -> Result<std::any> {
            auto read = reader(value);
            if (!read) return read.error();
            return std::any(std::optional<T>(std::move(read).value()));
          },
          std::any(std::optional<T>())};
}
}  // namespace arg

// The decoded arguments of one call.
class CommandArgs {
 public:
  void add(std::string key, std::any value) { values_.emplace_back(std::move(key), std::move(value)); }

  // The value of `key` as its reader made it (T for a required argument, std::optional<T> for an
  // optional one). Asking for a key the row does not declare, or for another type, throws
  // std::bad_any_cast (a fault of the row, answered as a failed call).
  template <class T>
  const T& get(std::string_view key) const {
    for (const auto& [name, value] : values_) {
      if (name == key) return std::any_cast<const T&>(value);
    }
    throw std::bad_any_cast();
  }

 private:
  std::vector<std::pair<std::string, std::any>> values_;
};

// Decodes `arguments` in order from the call's payload (a JSON value, or raw bytes when
// `bytes_payload`). The first argument that fails ends decoding with
// "invalid args `key` for command `name`: " + reason, the reason being
//   "command NAME missing required key KEY" (absent, or the payload is not an object),
//   "command NAME expected a value for key KEY but the IPC call used a bytes payload",
//   or the reader's text (a value of the wrong type, out of range, or a record's own refusal).
Result<CommandArgs> decode_arguments(std::string_view command, const std::vector<CommandArgument>& arguments,
                                     const Json& payload, bool bytes_payload);

// What the normal start lends every command; it outlives every call.
struct CommandEnvironment {
  runtime::Runtime& runtime;  // the tasks of the asynchronous commands and their blocking work
  BrowserLauncher& browser;   // the user's default browser
};

// One call as a body receives it: the guard has passed and the arguments are decoded.
struct CommandCall {
  shell::AppHandle app;
  shell::WindowHandle window;
  CommandArgs args;
  const CommandEnvironment& env;
};

// A body's answer: the JSON result (null for a command without one) or the message that rejects
// the call.
using CommandAnswer = Result<Json>;
using SyncRun = std::function<CommandAnswer(const CommandCall& call)>;
using AsyncRun = std::function<boost::asio::awaitable<CommandAnswer>(CommandCall call)>;

struct CommandRow {
  std::string name;
  CommandKind kind = CommandKind::sync;
  CommandGuard guard = CommandGuard::main;
  std::vector<CommandArgument> arguments;
  // SyncRun for a synchronous row, AsyncRun for an asynchronous one.
  std::variant<SyncRun, AsyncRun> run;
  // Asynchronous rows: the answer when the task ends without one (it never ran, was cancelled or
  // failed); empty leaves that to the shell's own rejection.
  std::string unanswered;
};

class CommandRegistry {
 public:
  // Refuses a row without a name or a body, whose body does not match its kind, or whose name is
  // taken ("Comando inválido", "Comando repetido").
  Status add(CommandRow row);
  // Byte for byte; nothing else matches.
  const CommandRow* find(std::string_view name) const;
  std::vector<const CommandRow*> rows() const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::map<std::string, std::unique_ptr<const CommandRow>, std::less<>> rows_;
};

}  // namespace kilu::desktop
