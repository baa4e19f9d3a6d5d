/*
 * Builds a session event's detail as a JSON object of session, kind and message and hands the text
 * to the sink's session_event; a null sink makes emitting do nothing.
 */
#include "media/media_events.h"

namespace kilu::media {

std::string session_event_json(std::string_view session, std::string_view kind, std::string_view message) {
  SortedJson detail = SortedJson::object();
  detail["session"] = std::string(session);
  detail["kind"] = std::string(kind);
  detail["message"] = std::string(message);
  return dump_json(detail);
}

void emit_native_media_event(MediaEventSink* sink, std::string_view session, std::string_view kind,
                             std::string_view message) {
  if (sink == nullptr) return;
  sink->session_event(session_event_json(session, kind, message));
}

}  // namespace kilu::media
