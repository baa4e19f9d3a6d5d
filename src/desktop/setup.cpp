/*
 * Sets up the desktop program on the main thread. The overlay thread is started through a
 * promise-based handshake and connected to the application's overlay client by one shared queue
 * and wake pair. The main window is built with hooks that route navigation to the browser
 * launcher. Its page loads and window events drive media resets, memory levels and overlay
 * commands. `runtime`, `browser` and `memory` are captured by reference in the window hooks, so
 * they must outlive the main window.
 */
#include "desktop/setup.h"
#include "desktop/picker_window.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "desktop/commands.h"
#include "desktop/config.h"
#include "desktop/data_dirs.h"
#include "desktop/desktop_state.h"
#include "desktop/events.h"
#include "desktop/navigation.h"
#include "desktop/sentences.h"
#include "media/media_state.h"
#include "overlay/commands.h"
#include "overlay/overlay_thread.h"
#include "overlay/sentences.h"

namespace kilu::desktop {
namespace {

// The main window as the overlay thread reaches it: scripts and window requests are queued to
// the main thread; without the window nothing happens.
overlay::OverlayPage overlay_page(shell::AppHandle app) {
  overlay::OverlayPage page;
  // The main window is looked up on every call, so after it is gone a script is silently dropped;
  // eval's result is ignored.
  page.eval = [app](const std::string& script) {
    if (auto main = app.get_window(kMainWindowLabel)) (void)main->eval(script);
  };
  page.bring_forward = [app] {
    auto main = app.get_window(kMainWindowLabel);
    if (!main) return;
    // Showing the window also restores it from its minimised state.
    (void)main->show();
    (void)main->set_focus();
  };
  return page;
}

// Fire and forget to the overlay thread through the application's client, when there is one.
void send_to_overlay(shell::AppHandle app, overlay::OverlayCommand command) {
  // Without a registered client the command is dropped.
  if (const auto* client = app.try_state<overlay::OverlayClient>()) client->send(std::move(command));
}

// Starts the overlay thread and, once it runs, connects the application's client to it; on every
// failure the program goes on without an overlay.
Status start_overlay(shell::AppHandle app, OverlayThread& thread, const std::filesystem::path& native_dir) {
  // The same queue and wake objects go both to the thread's setup and to `connect`, which is how
  // the client and the overlay thread share one channel.
  auto queue = std::make_shared<overlay::OverlayQueue>(overlay::kOverlayQueueCapacity);
  auto wake = std::make_shared<const overlay::OverlayWake>();
  overlay::OverlayThreadSetup setup{queue, wake, native_dir / "overlay.json", overlay_page(app)};
  // A start failure returns here, before `connect`, so the client is never connected to a thread
  // that did not answer.
  KILU_TRY(thread.start([setup = std::move(setup)](std::stop_token stop, OverlayReply reply) mutable {
    overlay::overlay_thread_main(std::move(stop), reply, std::move(setup));
  }));
  auto* client = app.try_state<overlay::OverlayClient>();
  if (client == nullptr) return Error(overlay::sentences::kUnavailable);
  // `connect` refusing means a client was already connected.
  if (!client->connect({queue, wake})) return Error(overlay::sentences::kAlreadyStarted);
  return ok_status();
}

void show_offline_page(const shell::WindowHandle& window, shell::LoadOutcome outcome) {
  auto current = window.url();
  // A window with no readable URL is left as it is.
  if (!current) return;
  if (should_show_offline_page(outcome == shell::LoadOutcome::failed,
                               outcome == shell::LoadOutcome::cancelled, *current)) {
    (void)window.navigate(std::string(kOfflinePageUrl));
  }
}

}  // namespace

Status OverlayThread::start(Main main, std::chrono::milliseconds limit) {
  // Any earlier thread is stopped and joined first, so calling start twice never leaves two
  // overlay threads.
  stop();
  auto promise = std::make_shared<std::promise<Status>>();
  // The flag lets exactly one answer reach the promise. If `main` returns without calling its
  // reply, the fallback sets kNoAnswer. If it replied first, the fallback's exchange returns true
  // and is skipped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<Status> reply = promise->get_future();
  try {
    // Promise and flag are shared pointers so a late reply after `start` has timed out still
    // writes to live objects.
    thread_ = std::jthread([main = std::move(main), promise, answered](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "kilu-overlay");
      main(std::move(stop), [promise, answered](Status status) {
        if (!answered->exchange(true)) promise->set_value(std::move(status));
      });
      if (!answered->exchange(true)) promise->set_value(Error(overlay::sentences::kNoAnswer));
    });
  } catch (const std::system_error&) {
    // `std::jthread`'s constructor throws `std::system_error` when no thread can be created.
    return Error(overlay::sentences::kCannotStart);
  }
  // On timeout the thread keeps running; it is only stopped and joined at the next `stop()`.
  if (reply.wait_for(limit) != std::future_status::ready) return Error(overlay::sentences::kNoAnswer);
  return reply.get();
}

void OverlayThread::stop() {
  if (!thread_.joinable()) return;
  // The stop is requested before joining so the thread's stop token fires; otherwise the join
  // would wait for `main` to end by itself.
  thread_.request_stop();
  thread_.join();
}

void round_window_corners(const shell::WindowHandle&) {}

void on_main_page_load(shell::AppHandle app, shell::PageLoad kind, runtime::Runtime& runtime) {
  // Only the start of a load acts; other load kinds are ignored.
  if (kind != shell::PageLoad::started) return;
  // A new page in the main window ends the media side and empties the overlay's room.
  reset_media(app, runtime);
  send_to_overlay(app, {overlay::command::SetRoom{overlay::Room{}}, std::nullopt});
}

void on_main_window_event(shell::AppHandle app, const shell::WindowEvent& event, runtime::Runtime& runtime,
                          MemoryTargetState& memory) {
  using Kind = shell::WindowEvent::Kind;
  if (event.kind == Kind::resized || event.kind == Kind::focused) {
    auto main = app.get_window(kMainWindowLabel);
    if (!main) return;
    // If the minimized state cannot be read, the window counts as not minimized and memory goes to
    // the normal level.
    bool minimized = main->is_minimized().value_or(false);
    memory.apply(minimized ? MemoryLevel::low : MemoryLevel::normal);
    if (event.kind == Kind::focused) {
      send_to_overlay(app, {overlay::command::MainFocus{event.focused}, std::nullopt});
    }
    (void)emit_page_event(*main, "desktop-state", to_json(snapshot_desktop_state(*main, memory.confirmed())));
    return;
  }
  if (event.kind == Kind::close_requested) {
    // The media side and the overlay end; the close goes on.
    reset_media(app, runtime);
    send_to_overlay(app, {overlay::command::Quit{}, std::nullopt});
  }
}

Status setup_app(shell::AppHandle app, const std::string& page_script, OverlayThread& overlay,
                 runtime::Runtime& runtime, BrowserLauncher& browser, MemoryTargetState& memory) {
  // The exclusions are loaded before the overlay and the main window exist, so media commands from
  // the page already see them.
  load_audio_exclusions(app.state<media::MediaState>(), app_local_data_dir(process_environment()));

  auto native_dir = native_data_dir();
  if (!native_dir) return native_dir.error();

  (void)start_overlay(app, overlay, *native_dir);

  auto webview_dir = webview_data_dir();
  if (!webview_dir) return webview_dir.error();
  shell::WindowSpec spec;
  spec.label = std::string(kMainWindowLabel);
  spec.url = std::string(kServiceOrigin) + "/";
  spec.title = std::string(kProductName);
  spec.inner_size = {1240, 820};
  spec.min_inner_size = shell::Size{800, 560};
  spec.decorations = false;
  spec.transparent = true;
  spec.centered = true;
  spec.data_dir = *webview_dir;
  spec.init_scripts = {page_script};
  spec.on_page_load = [app, &runtime](shell::WindowHandle, shell::PageLoad kind, const std::string&) {
    on_main_page_load(app, kind, runtime);
  };
  spec.on_navigation = [&browser](const std::string& url) {
    return allow_main_navigation(url, site_settings(), browser);
  };
  spec.on_new_window = [&browser](const std::string& url) {
    redirect_main_new_window(url, site_settings(), browser);
  };
  spec.on_load_finished = [](shell::WindowHandle window, shell::LoadOutcome outcome) {
    show_offline_page(window, outcome);
  };
  auto main = app.build_window(std::move(spec));
  if (!main) return main.error();
  round_window_corners(*main);
  // Window events need the window handle, so this hook is registered after the build rather than
  // in the spec.
  app.on_window_event(*main, [&runtime, &memory](shell::AppHandle app, const shell::WindowEvent& event) {
    on_main_window_event(app, event, runtime, memory);
  });
  return ok_status();
}

}  // namespace kilu::desktop
