// The kilu:native-media page event of a window: the media side's event sink for the main window.
// Session events reach the page only while it shows a trusted page; peer events (candidate,
// connection) go without that test. Callable from any thread; a failed dispatch is ignored.
#pragma once

#include <memory>
#include <string>

#include "media/media_events.h"
#include "shell/shell.h"

namespace kilu::desktop {

// "window.dispatchEvent(new CustomEvent('kilu:native-media',{detail:" + detail + "}))"
std::string native_media_script(const std::string& detail_json);

std::shared_ptr<media::MediaEventSink> window_media_events(shell::WindowHandle window);

}  // namespace kilu::desktop
