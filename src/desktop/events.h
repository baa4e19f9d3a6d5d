// Page events: native code notifies the page by evaluating one line that dispatches a CustomEvent
// named "kilu:" + name with a JSON detail, on window or on document.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/shell.h"

namespace kilu::desktop {

enum class EventTarget { window, document };

std::string page_event_script(std::string_view name, const Json& detail,
                              EventTarget target = EventTarget::window);
std::string page_event_script_with_json(std::string_view name, std::string_view detail_json,
                                        EventTarget target = EventTarget::window);

// Evaluates the event's script in the window's webview.
Status emit_page_event(const shell::WindowHandle& window, std::string_view name, const Json& detail,
                       EventTarget target = EventTarget::window);

}  // namespace kilu::desktop
