// The command dispatcher: the one invoke handler of the program. It knows the 23 desktop_ commands,
// decodes their named arguments (after the shell's permission check, before each body's guard), runs
// the synchronous ones at once on the main thread and hands the asynchronous ones to the program's
// asynchronous runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/shell.h"

namespace kilu::runtime {
class Runtime;
}

namespace kilu::desktop {

enum class CommandKind { sync, async };
enum class CommandGuard { main, picker };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
  CommandGuard guard;
};

// The 23 commands in table order.
const std::vector<CommandInfo>& command_table();
const CommandInfo* find_command(std::string_view name);

// True when the name is one of the 23 (the call is then answered, now or later by a task).
// An asynchronous command becomes a task of `runtime` whose body runs on its blocking pool; a call
// whose task never runs (the runtime is shutting down) or whose body fails without answering is
// rejected as not answered. Implemented with the command bodies (commands.cpp).
bool dispatch_invoke(runtime::Runtime& runtime, shell::AppHandle app, shell::InvokeCall& call);

// Named arguments of one call, decoded with the dispatcher's messages:
// "invalid args `key` for command `name`: " + reason.
class Args {
 public:
  Args(std::string command, const Json& payload, bool bytes_payload)
      : command_(std::move(command)), payload_(payload), bytes_(bytes_payload) {}
  explicit Args(const shell::InvokeCall& call) : Args(call.command, call.payload, call.bytes.has_value()) {}

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  // Any JSON value except null; `object` or `array` narrows the accepted shape.
  enum class Shape { any, object, array };
  Result<Json> value(std::string_view key, Shape shape = Shape::any) const;
  // Absent or null: none.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<Json>> optional_value(std::string_view key, Shape shape = Shape::any) const;

 private:
  Result<const Json*> lookup(std::string_view key) const;
  Error fail(std::string_view key, std::string_view reason) const;

  std::string command_;
  Json payload_;
  bool bytes_;
};

// The main-window guard: label "main" showing a page of the service's origin or, exactly, the
// local offline page. "Origem não autorizada"; "Página indisponível" when the address is unknown.
Status check_main_origin(std::string_view label, const Result<std::string>& url);
Status check_main_origin(const shell::WindowHandle& window);

// The picker guard: label "capture" showing exactly the local picker page ("Seletor não
// autorizado").
Status check_picker_origin(std::string_view label, const Result<std::string>& url);
Status check_picker_origin(const shell::WindowHandle& window);

}  // namespace kilu::desktop
