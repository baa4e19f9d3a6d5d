/*
 * Builds the one-line script that raises a "kilu:" custom event on window or document, and
 * evaluates it in a window's webview.
 */
#include "desktop/events.h"

namespace kilu::desktop {

std::string page_event_script_with_json(std::string_view name, std::string_view detail_json,
                                        EventTarget target) {
  // For example, name "state" with detail {"a":1} on window gives window.dispatchEvent(new
  // CustomEvent('kilu:state',{detail:{"a":1}})).
  std::string script = target == EventTarget::window ? "window" : "document";
  script += ".dispatchEvent(new CustomEvent('kilu:";
  script += name;
  script += "',{detail:";
  script += detail_json;
  script += "}))";
  return script;
}

std::string page_event_script(std::string_view name, const Json& detail, EventTarget target) {
  return page_event_script_with_json(name, dump_json(detail), target);
}

Status emit_page_event(const shell::WindowHandle& window, std::string_view name, const Json& detail,
                       EventTarget target) {
  // The status of the evaluation is returned as is.
  return window.eval(page_event_script(name, detail, target));
}

}  // namespace kilu::desktop
