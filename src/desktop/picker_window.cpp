/*
 * Builds and guards the source picker's window. `open_picker_window` builds it from a spec: it is
 * locked to one local page, receives the options as an init script and is owned by the main
 * window. When that window is destroyed, any open pick is cancelled. `reset_media` is the other
 * path: it ends the media side from the main window's hooks.
 */
#include "desktop/picker_window.h"

#include "desktop/config.h"
#include "desktop/data_dirs.h"
#include "desktop/setup.h"
#include "media/media_session.h"
#include "runtime/runtime.h"

namespace kilu::desktop {

std::string picker_page_url() {
  return std::string(kLocalOrigin) + "/capture.html";
}

// Exact string equality, so the same page with a query or fragment appended is refused.
bool allow_picker_navigation(const std::string& url) {
  return url == picker_page_url();
}

std::string picker_options_script(const Json& options) {
  return "window.KILU_CAPTURE_OPTIONS=" + dump_json(options) + ";";
}

Result<shell::WindowHandle> open_picker_window(shell::AppHandle app, const shell::WindowHandle& main_window,
                                               const std::string& options_script) {
  // Checked before the data folder is looked up, so a main window without a native window fails
  // with kPickerUnavailable first.
  if (!main_window.native_handle()) return Error(media::sentences::kPickerUnavailable);
  shell::WindowSpec spec;
  spec.label = std::string(kCaptureWindowLabel);
  spec.url = picker_page_url();
  spec.title = media::sentences::kPickerTitle;
  spec.inner_size = {790, 610};
  spec.min_inner_size = shell::Size{680, 480};
  spec.centered = true;
  spec.owner = main_window;
  auto data_dir = webview_data_dir();
  if (!data_dir) return Error(media::sentences::kFolderUnavailable);
  spec.data_dir = *data_dir;
  spec.init_scripts.push_back(options_script);
  spec.on_navigation = [](const std::string& url) { return allow_picker_navigation(url); };
  // The handler does nothing, so a new-window request from the picker page opens nothing.
  spec.on_new_window = [](const std::string&) {};
  auto window = app.build_window(std::move(spec));
  if (!window) return Error(media::sentences::kPickerOpenFailed);
  round_window_corners(*window);
  app.on_window_event(*window, [](shell::AppHandle app, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::destroyed) return;
    // Media state may be missing, so the lookup is nullable; the result of cancelling is
    // discarded.
    if (auto* media = app.try_state<media::MediaState>()) (void)media->cancel_pick();
  });
  return window;
}

void reset_media(shell::AppHandle app, runtime::Runtime& runtime) {
  auto* media = app.try_state<media::MediaState>();
  if (media == nullptr) return;
  // The media state is reset first, and the returned stop work is handed to the runtime, so the
  // session's shutdown does not run on this thread.
  auto stop = media->reset();
  if (auto picker = app.get_window(kCaptureWindowLabel)) (void)picker->close();
  (void)runtime.spawn(std::move(stop));
}

}  // namespace kilu::desktop
