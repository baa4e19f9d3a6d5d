// The webview application shell: an application with typed states, one set-up step and one
// invoke handler, windows that each host one webview, a local asset origin and the page IPC.
// It knows nothing of the program's commands; the program installs them through the builder.
//
// Threads: windows and webviews live on the main thread. AppHandle and WindowHandle may be copied
// to and used from any thread; work asked for from another thread is queued to the main thread
// and never waited for, work asked for on the main thread runs at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/state_registry.h"

namespace kilu::shell {

class AppCore;
class WindowCore;
class CallCore;

// Where the local asset origin serves from, and what it answers.
struct LocalOrigin {
  std::string scheme = "kilu";  // registered as a secure, CORS-enabled scheme with a host
  std::string host = "localhost";
  // The decompressed bytes of an asset by its key ("/offline.html"), or nothing.
  std::function<std::optional<std::string>(std::string_view key)> asset;
  // The content security policy of the served HTML pages (inserted as a meta element).
  std::string html_policy;

  std::string origin() const { return scheme + "://" + host; }
};

// Who is calling: the permission check sees the labels and the top frame's current address.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;
};

// The permission check the shell applies to every call before anything is decoded. An error
// rejects the call with its text.
using PermissionCheck = std::function<Status(std::string_view command, const Caller& caller)>;

struct Config {
  std::string product_name;
  std::string identifier;  // names the application's data folder
  LocalOrigin local;
  PermissionCheck permit;
};

// A thread-safe reference to one window and its webview. It stays valid after the window is
// gone; every operation then fails.
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

  const std::string& label() const;
  bool alive() const;

  // The top frame's current address; fails when the window is gone.
  Result<std::string> url() const;

  // State queries never wait: on the main thread they read the window itself, on another thread
  // the state the main thread recorded as the window last changed (minimised, maximised, full
  // screen, focused, native window made), which may trail a change still queued there.
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_focused() const;
  // The native (X11) window id, when the window has one.
  std::optional<std::uint64_t> native_handle() const;

  // Window operations; from another thread they are queued and report only that the window
  // existed when they were asked for.
  Status minimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status close() const;
  Status show() const;
  Status set_focus() const;
  Status start_dragging() const;
  Status navigate(const std::string& url) const;
  Status eval(const std::string& script) const;

  bool operator==(const WindowHandle& other) const { return core_ == other.core_; }
  const std::shared_ptr<WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<WindowCore> core_;
};

// Answers one page call exactly once; later answers are ignored. Copies share the call. A call
// whose last resolver goes away unanswered is rejected, so no page promise waits forever.
class Resolver {
 public:
  Resolver() = default;
  explicit Resolver(std::shared_ptr<CallCore> core) : core_(std::move(core)) {}

  void resolve(const Json& value) const;
  void reject_value(const Json& value) const;
  void reject(std::string_view sentence) const { reject_value(Json(std::string(sentence))); }
  template <class T>
  void answer(const Result<T>& result, std::function<Json(const T&)> to_json) const {
    if (result.ok()) {
      resolve(to_json(result.value()));
    } else {
      reject(result.message());
    }
  }
  bool answered() const;

 private:
  std::shared_ptr<CallCore> core_;
};

// One page call as the invoke handler receives it. The payload is the arguments object the page
// passed (or null), or raw bytes.
struct InvokeCall {
  std::string command;
  Json payload;
  std::optional<std::string> bytes;  // set when the page sent a bytes payload
  WindowHandle window;
  Resolver resolver;
};

class AppHandle;

// Returns true when it took the call; false hands it back ("Command X not found").
using InvokeHandler = std::function<bool(AppHandle app, InvokeCall& call)>;
using SetupStep = std::function<Status(AppHandle app)>;

enum class PageLoad { started, finished };

// How a main-frame navigation ended.
enum class LoadOutcome { succeeded, failed, cancelled };

struct WindowEvent {
  enum class Kind { resized, moved, focused, close_requested, destroyed };
  Kind kind;
  bool focused = false;  // for Kind::focused
};

struct Size {
  int width = 0;
  int height = 0;
};

// Everything a window and its webview are built with. Hooks run on the main thread.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool centered = false;
  std::optional<WindowHandle> owner;
  std::filesystem::path data_dir;         // the webview profile's storage
  std::vector<std::string> init_scripts;  // run at document creation, top frame, page world

  // A page load of the top frame: `started` once the engine has accepted a navigation (a refused
  // one never counts), `finished` when it ends.
  std::function<void(WindowHandle, PageLoad, const std::string& url)> on_page_load;
  // A top-frame navigation about to happen, on the engine's canonical URL; false cancels it.
  std::function<bool(const std::string& url)> on_navigation;
  // A request for a new window; the shell always denies it after calling this.
  std::function<void(const std::string& url)> on_new_window;
  // A top-frame navigation that completed, with how it ended.
  std::function<void(WindowHandle, LoadOutcome)> on_load_finished;
};

using WindowEventHandler = std::function<void(AppHandle app, const WindowEvent& event)>;

// A thread-safe reference to the running application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  template <class T>
  T& state() const {
    return states().get<T>();
  }
  template <class T>
  T* try_state() const {
    return states().find<T>();
  }

  const Config& config() const;

  // Runs `task` on the main thread: at once when called there, else queued.
  void run_on_main(std::function<void()> task) const;
  bool on_main_thread() const;

  // Main thread only.
  Result<WindowHandle> build_window(WindowSpec spec) const;
  // Any thread.
  std::optional<WindowHandle> get_window(std::string_view label) const;
  void on_window_event(const WindowHandle& window, WindowEventHandler handler) const;

  // The user's local application-data folder joined with the identifier.
  Result<std::filesystem::path> app_local_data_dir() const;

  // Ends the event loop with `code`.
  void exit(int code) const;

 private:
  const StateRegistry& states() const;
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;
  // Drives the event loop; runs the set-up step once when the loop is ready (a failure ends the
  // loop with 101 after "Failed to setup app: " + text on standard error) and returns the loop's
  // exit code once the last window has closed.
  int run();

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.add<T>(std::move(state));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  Builder& setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
  }
  // Arguments for the engine (Qt and Chromium switches pass through); by default the process's
  // own command line.
  Builder& arguments(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
  }

  // Creates the application; only one per process.
  Result<App> build(Config config);

 private:
  StateRegistry states_;
  InvokeHandler handler_;
  SetupStep setup_;
  std::optional<std::vector<std::string>> args_;
};

}  // namespace kilu::shell
