#include "desktop/dispatch.h"

#include <exception>
#include <optional>
#include <utility>

#include "desktop/sentences.h"
#include "runtime/runtime.h"

namespace kilu::desktop {
namespace {

void answer(const shell::Resolver& resolver, const CommandAnswer& result) {
  if (result) {
    resolver.resolve(*result);
  } else {
    resolver.reject(result.message());
  }
}

// Decoding, then the guard as the first step of the body: the body bound to its arguments.
template <class Run, class Decoder>
Result<Run> prepare(const CommandRow& row, const shell::InvokeCall& call) {
  auto run = std::get<Decoder>(row.decode)(call.payload, call.bytes.has_value());
  if (!run) return run.error();
  KILU_TRY(check_guard(row.guard, call.window));
  return std::move(run).value();
}

// The answer of an asynchronous call. It lives in the task as a parameter, so it is destroyed with
// the task in every case, also when the task never runs; unanswered by then, it answers with the
// row's message (or leaves the call to the shell, which rejects it as not answered).
class PendingAnswer {
 public:
  PendingAnswer(shell::Resolver resolver, std::string unanswered)
      : resolver_(std::move(resolver)), unanswered_(std::move(unanswered)) {}
  PendingAnswer(PendingAnswer&& other) noexcept
      : resolver_(std::move(other.resolver_)), unanswered_(std::move(other.unanswered_)), done_(other.done_) {
    other.done_ = true;
  }
  PendingAnswer& operator=(PendingAnswer&&) = delete;
  ~PendingAnswer() {
    if (!done_ && !unanswered_.empty()) resolver_.reject(unanswered_);
  }

  void give(const CommandAnswer& result) {
    done_ = true;
    answer(resolver_, result);
  }

 private:
  shell::Resolver resolver_;
  std::string unanswered_;
  bool done_ = false;
};

// The task of an asynchronous or an ordered call: it awaits the asynchronous body (a coroutine
// that has run nothing yet) or the wait an ordered body returned. The bound body lives in this frame
// until its task is done. An exception or a cancellation ends the task here; `pending` then
// answers.
boost::asio::awaitable<void> run_async_row([[maybe_unused]] AsyncRun run,
                                           boost::asio::awaitable<CommandAnswer> body,
                                           PendingAnswer pending) {
  CommandAnswer result = co_await std::move(body);
  pending.give(result);
}

}  // namespace

Status check_main_origin(const shell::WindowHandle& window) {
  return check_main_origin(window.label(), window.url());
}

Status check_picker_origin(const shell::WindowHandle& window) {
  return check_picker_origin(window.label(), window.url());
}

Status check_guard(CommandGuard guard, const shell::WindowHandle& window) {
  return guard == CommandGuard::main ? check_main_origin(window) : check_picker_origin(window);
}

bool dispatch_invoke(const CommandRegistry& registry, const CommandEnvironment& env, shell::AppHandle app,
                     shell::InvokeCall& call) {
  const CommandRow* row = registry.find(call.command);
  if (row == nullptr) return false;
  if (row->kind == CommandKind::sync) {
    auto run = prepare<SyncRun, SyncDecoder>(*row, call);
    if (!run) {
      answer(call.resolver, run.error());
      return true;
    }
    try {
      answer(call.resolver, run.value()(CommandCall{std::move(app), call.window, env}));
    } catch (const std::exception& e) {
      call.resolver.reject(error_with_detail(sentences::kCommandFailed, e.what()).message);
    }
    return true;
  }
  // Decoded and guarded here, in the order the calls come. An ordered row's body runs whole here
  // too, so what it does (the overlay queues its command) keeps that order, and hands back its
  // wait; an asynchronous row's body is a coroutine that runs nothing here, so nothing of it keeps
  // the calls' order. The task of the runtime awaits the wait or the body and answers the call. A
  // task refused because the runtime is stopping is destroyed unrun and answers as unanswered.
  auto run = prepare<AsyncRun, AsyncDecoder>(*row, call);
  if (!run) {
    answer(call.resolver, run.error());
    return true;
  }
  std::optional<boost::asio::awaitable<CommandAnswer>> body;
  try {
    body.emplace(run.value()(CommandCall{std::move(app), call.window, env}));
  } catch (const std::exception& e) {
    call.resolver.reject(error_with_detail(sentences::kCommandFailed, e.what()).message);
    return true;
  }
  PendingAnswer pending(call.resolver, row->unanswered);
  env.runtime.spawn(run_async_row(std::move(run).value(), std::move(*body), std::move(pending)));
  return true;
}

}  // namespace kilu::desktop
