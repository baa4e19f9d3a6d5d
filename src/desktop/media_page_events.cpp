/*
 * Turns media events into page events for one webview window. Each event's JSON detail is wrapped
 * by native_media_script into a script that dispatches a kilu:native-media CustomEvent, and the
 * script is evaluated in the held window. Session events first require the window's current
 * address to pass is_trusted_origin.
 */
#include "desktop/media_page_events.h"

#include "desktop/navigation.h"

namespace kilu::desktop {
namespace {

class WindowMediaEvents final : public media::MediaEventSink {
 public:
  explicit WindowMediaEvents(shell::WindowHandle window) : window_(std::move(window)) {}

  void session_event(const std::string& detail_json) override {
    const auto url = window_.url();
    // A window with no known address counts as untrusted, so the session event is dropped.
    if (!url || !is_trusted_origin(*url)) return;
    (void)window_.eval(native_media_script(detail_json));
  }
  void peer_event(const std::string& detail_json) override {
    (void)window_.eval(native_media_script(detail_json));
  }

 private:
  shell::WindowHandle window_;
};

}  // namespace

std::string native_media_script(const std::string& detail_json) {
  // detail_json is spliced in as it stands, so it must already be a valid JavaScript expression.
  return "window.dispatchEvent(new CustomEvent('kilu:native-media',{detail:" + detail_json + "}))";
}

std::shared_ptr<media::MediaEventSink> window_media_events(shell::WindowHandle window) {
  return std::make_shared<WindowMediaEvents>(std::move(window));
}

}  // namespace kilu::desktop
