// The commands as data: each desktop_ command is one row {name, kind, guard, arguments, body} that
// its subsystem adds to the registry (register_shell_commands, register_update_commands,
// register_overlay_commands, register_media_commands), the way the WebRTC stack registers its
// interceptors. A new command is one new row; nothing else changes.
//
// A row is made by sync_row, async_row or ordered_row from its body and its typed argument readers:
// the body takes the decoded values as parameters of the readers' types, in the readers' order, and
// a body whose parameters do not match its readers does not compile.
//
// For each call the dispatcher (dispatch.h) finds the row by name, decodes the row's arguments in
// order with the messages below, applies the row's guard as the first step of the body and runs
// it:
//   - a synchronous row at once on the main thread, which it holds until its answer;
//   - an asynchronous row as a task of the runtime. Its body is a coroutine, which starts
//     suspended: none of it runs before its task does, so what it does keeps no order between
//     calls;
//   - an ordered row at once on the main thread, in the order of the calls, up to the wait it
//     returns, which a task of the runtime awaits for the answer. Its body returns an AnswerWait,
//     which is no coroutine's result, so the body cannot be a coroutine and runs whole when it is
//     called: what it does there (queueing a request to another thread) keeps the calls' order.
//
// Threads: the registry is filled before the application runs and only read afterwards, from the
// main thread and the runtime's threads; it outlives every call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
class MemoryTargetState;
class UpdateStartStep;

enum class CommandKind { sync, async, ordered };
// main: check_main_origin; picker: check_picker_origin (dispatch.h).
enum class CommandGuard { main, picker };

// One page argument decoded as T: its key and the reader of a present value (its error text is
// the reason of the decoder's message). An argument of type std::optional<U> is optional: absent
// or null, it decodes as none.
template <class T>
struct Arg {
  std::string key;
  std::function<Result<T>(const Json& value)> read;
};

template <class T>
inline constexpr bool kOptionalArgument = false;
template <class U>
inline constexpr bool kOptionalArgument<std::optional<U>> = true;

// The argument readers of the command table.
namespace arg {
Arg<std::string> string(std::string key);
Arg<bool> boolean(std::string key);
Arg<std::uint32_t> u32(std::string key);
Arg<std::vector<std::string>> strings(std::string key);
Arg<Json> object(std::string key);  // an object
Arg<Json> array(std::string key);   // an array
Arg<std::optional<bool>> optional_boolean(std::string key);
Arg<std::optional<Json>> optional_object(std::string key);  // an object

// A record read by its own reader (whose error text is the reason).
template <class T>
Arg<T> record(std::string key, Result<T> (*reader)(const Json&)) {
  return {std::move(key), reader};
}
template <class T>
Arg<std::optional<T>> optional_record(std::string key, Result<T> (*reader)(const Json&)) {
  if (reader == nullptr) return {std::move(key), nullptr};
  return {std::move(key), [reader](const Json& value) -> Result<std::optional<T>> {
            auto read = reader(value);
            if (!read) return read.error();
            return std::optional<T>(std::move(read).value());
          }};
}
}  // namespace arg

// The decoder's messages for argument `key` of `command` (see decode_arguments).
Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason);
// The value of `key` in the payload; nullptr for an optional argument that is absent or null.
Result<const Json*> find_argument(std::string_view command, std::string_view key, bool optional,
                                  const Json& payload, bool bytes_payload);

template <class T>
Result<T> decode_argument(std::string_view command, const Arg<T>& argument, const Json& payload,
                          bool bytes_payload) {
  auto found = find_argument(command, argument.key, kOptionalArgument<T>, payload, bytes_payload);
  if (!found) return found.error();
  if constexpr (kOptionalArgument<T>) {
    if (*found == nullptr) return T();
  }
  auto read = argument.read(**found);
  if (!read) return invalid_argument(command, argument.key, read.message());
  return std::move(read).value();
}

// The steps of decode_arguments below.
template <class... T, std::size_t... I>
Result<std::tuple<T...>> decode_in_order(std::string_view command, const Json& payload, bool bytes_payload,
                                         std::index_sequence<I...>, const Arg<T>&... arguments) {
  std::tuple<std::optional<T>...> values;
  Error failed;
  [[maybe_unused]] auto decode_into = [&](const auto& argument, auto& slot) {
    auto read = decode_argument(command, argument, payload, bytes_payload);
    if (!read) {
      failed = read.error();
      return false;
    }
    slot.emplace(std::move(read).value());
    return true;
  };
  if (!(decode_into(arguments, std::get<I>(values)) && ...)) return failed;
  return std::tuple<T...>(std::move(*std::get<I>(values))...);
}

// Decodes `arguments` in order from the call's payload (a JSON value, or raw bytes when
// `bytes_payload`). The first argument that fails ends decoding with
// "invalid args `key` for command `name`: " + reason, the reason being
//   "command NAME missing required key KEY" (absent, or the payload is not an object),
//   "command NAME expected a value for key KEY but the IPC call used a bytes payload",
//   or the reader's text (a value of the wrong type, out of range, or a record's own refusal).
template <class... T>
Result<std::tuple<T...>> decode_arguments(std::string_view command, const Json& payload, bool bytes_payload,
                                          const Arg<T>&... arguments) {
  return decode_in_order(command, payload, bytes_payload, std::index_sequence_for<T...>(), arguments...);
}

// What the normal start lends every command; it outlives every call.
struct CommandEnvironment {
  runtime::Runtime& runtime;      // the tasks of the asynchronous commands and their blocking work
  BrowserLauncher& browser;       // the user's default browser
  UpdateStartStep& update_start;  // the update start-up step of this run
  MemoryTargetState& memory;      // the memory level confirmed for the main webview (main thread)
};

// One call as a body receives it: the guard has passed and the arguments are decoded.
struct CommandCall {
  shell::AppHandle app;
  shell::WindowHandle window;
  const CommandEnvironment& env;
};

// A body's answer: the JSON result (null for a command without one) or the message that rejects
// the call.
using CommandAnswer = Result<Json>;
// A body with the call's decoded arguments bound to it.
using SyncRun = std::function<CommandAnswer(const CommandCall& call)>;
using AsyncRun = std::function<boost::asio::awaitable<CommandAnswer>(CommandCall call)>;
// A row's decoder: the body bound to the values decoded from a call's payload, or the decoder's
// message. An ordered row's run calls its body at once and hands back the body's wait.
using SyncDecoder = std::function<Result<SyncRun>(const Json& payload, bool bytes_payload)>;
using AsyncDecoder = std::function<Result<AsyncRun>(const Json& payload, bool bytes_payload)>;

// What an ordered body returns once its ordered step is done: the wait for its answer, which a task
// of the runtime awaits, or an answer known at once. It has no promise type, so a function declared
// to return it cannot co_await or co_return. The wait owns what it needs: the call and the values
// lent to the body are gone once the body has returned.
class AnswerWait {
 public:
  explicit AnswerWait(boost::asio::awaitable<CommandAnswer> wait) : wait_(std::move(wait)) {}
  // Answered already: the task only hands `answer` on.
  explicit AnswerWait(CommandAnswer answer);

  boost::asio::awaitable<CommandAnswer> take() && { return std::move(wait_); }

 private:
  boost::asio::awaitable<CommandAnswer> wait_;
};

// A type that a coroutine can return: a function of that result may be a coroutine, which starts
// suspended and runs nothing when called.
template <class R>
concept CoroutineResult = requires {
  typename std::coroutine_traits<R>::promise_type;
};
static_assert(!CoroutineResult<AnswerWait>);
static_assert(CoroutineResult<boost::asio::awaitable<CommandAnswer>>);

// The bodies a row accepts for its readers Arg<T>...: a synchronous body
// (const CommandCall&, const T&...) -> CommandAnswer, an asynchronous one
// (CommandCall, T...) -> awaitable<CommandAnswer>, an ordered one
// (const CommandCall&, T...) -> AnswerWait, exactly. An asynchronous body takes its values by value,
// as its coroutine outlives the call that starts it; an ordered body is handed them to keep.
template <class Body, class... T>
concept SyncCommandBody = std::is_invocable_r_v<CommandAnswer, const Body&, const CommandCall&, const T&...>;
template <class Body, class... T>
concept AsyncCommandBody = std::is_invocable_r_v < boost::asio::awaitable<CommandAnswer>,
const Body&, CommandCall, T&&... > ;
template <class Body, class... T>
concept OrderedCommandBody = std::is_invocable_v<const Body&, const CommandCall&, T&&...> &&
    std::same_as<std::invoke_result_t<const Body&, const CommandCall&, T&&...>, AnswerWait>;

// A page argument as the table lists it.
struct CommandArgument {
  std::string key;
  bool optional = false;
};

struct CommandRow {
  std::string name;
  CommandKind kind = CommandKind::sync;
  CommandGuard guard = CommandGuard::main;
  std::vector<CommandArgument> arguments;  // in decoding order
  // SyncDecoder for a synchronous row, AsyncDecoder for an asynchronous or an ordered one.
  std::variant<SyncDecoder, AsyncDecoder> decode;
  // Asynchronous and ordered rows: the answer when the task ends without one (it never ran, was cancelled or
  // failed); empty leaves that to the shell's own rejection.
  std::string unanswered;

  CommandRow with_unanswered(std::string text) && {
    unanswered = std::move(text);
    return std::move(*this);
  }
};

// A row's decoder: decodes the readers' values from a call's payload and binds them with `bind`,
// which makes the row's run from the decoded tuple.
template <class Run, class Bind, class... T>
std::function<Result<Run>(const Json&, bool)> row_decoder(std::string name, Bind bind, Arg<T>... arguments) {
  return [name = std::move(name), bind = std::move(bind), readers = std::make_tuple(std::move(arguments)...)](
             const Json& payload, bool bytes_payload) -> Result<Run> {
    auto decoded = std::apply(
        [&](const auto&... reader) { return decode_arguments(name, payload, bytes_payload, reader...); },
        readers);
    if (!decoded) return decoded.error();
    return bind(std::move(decoded).value());
  };
}

// A synchronous row: run at once on the main thread with the decoded values. An argument without a
// reader leaves the row without a decoder, which the registry refuses.
template <class Body, class... T>
requires SyncCommandBody<Body, T...> CommandRow sync_row(std::string name, CommandGuard guard, Body body,
                                                         Arg<T>... arguments) {
  CommandRow row{name,          CommandKind::sync,
                 guard,         {CommandArgument{arguments.key, kOptionalArgument<T>}...},
                 SyncDecoder(), {}};
  if (!(static_cast<bool>(arguments.read) && ...)) return row;
  auto bind = [body = std::move(body)](std::tuple<T...> values) {
    return SyncRun([body, values = std::move(values)](const CommandCall& call) {
      return std::apply([&](const auto&... value) -> CommandAnswer { return body(call, value...); }, values);
    });
  };
  row.decode = row_decoder<SyncRun>(std::move(name), std::move(bind), std::move(arguments)...);
  return row;
}

// An asynchronous row: a task of the runtime, which moves the decoded values into the body.
template <class Body, class... T>
requires AsyncCommandBody<Body, T...> CommandRow async_row(std::string name, CommandGuard guard, Body body,
                                                           Arg<T>... arguments) {
  CommandRow row{name,           CommandKind::async,
                 guard,          {CommandArgument{arguments.key, kOptionalArgument<T>}...},
                 AsyncDecoder(), {}};
  if (!(static_cast<bool>(arguments.read) && ...)) return row;
  auto bind = [body = std::move(body)](std::tuple<T...> values) {
    return AsyncRun([body, values = std::move(values)](CommandCall call) mutable {
      return std::apply(
          [&](auto&... value) -> boost::asio::awaitable<CommandAnswer> {
            return body(std::move(call), std::move(value)...);
          },
          values);
    });
  };
  row.decode = row_decoder<AsyncRun>(std::move(name), std::move(bind), std::move(arguments)...);
  return row;
}

// An ordered row: its body runs whole on the main thread when the call comes, in the order of the
// calls, and a task of the runtime awaits the wait it returns.
template <class Body, class... T>
requires OrderedCommandBody<Body, T...> CommandRow ordered_row(std::string name, CommandGuard guard,
                                                               Body body, Arg<T>... arguments) {
  using Returned = std::invoke_result_t<const Body&, const CommandCall&, T&&...>;
  static_assert(!CoroutineResult<Returned>, "an ordered body runs whole when called: it is no coroutine");
  CommandRow row{name,           CommandKind::ordered,
                 guard,          {CommandArgument{arguments.key, kOptionalArgument<T>}...},
                 AsyncDecoder(), {}};
  if (!(static_cast<bool>(arguments.read) && ...)) return row;
  auto bind = [body = std::move(body)](std::tuple<T...> values) {
    return AsyncRun([body, values = std::move(values)](CommandCall call) mutable {
      AnswerWait wait = std::apply(
          [&](auto&... value) -> AnswerWait { return body(std::as_const(call), std::move(value)...); },
          values);
      return std::move(wait).take();
    });
  };
  row.decode = row_decoder<AsyncRun>(std::move(name), std::move(bind), std::move(arguments)...);
  return row;
}

class CommandRegistry {
 public:
  // Refuses a row without a name or a decoder, whose decoder does not match its kind, or whose
  // name is taken ("Comando inválido", "Comando repetido").
  Status add(CommandRow row);
  // Byte for byte; nothing else matches.
  const CommandRow* find(std::string_view name) const;
  std::vector<const CommandRow*> rows() const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::map<std::string, std::unique_ptr<const CommandRow>, std::less<>> rows_;
};

}  // namespace kilu::desktop
