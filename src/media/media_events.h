// The kilu:native-media page event. The media side builds each event's detail (MediaEvent, compact
// JSON with its keys in ascending byte order) and hands it to a MediaEventSink, which the desktop
// side implements for the main window: session events only while that window shows a trusted
// page, peer events (candidate, connection) without that test. A sink never fails and may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "media/sentences.h"

namespace kilu::media {

class MediaEventSink {
 public:
  virtual ~MediaEventSink() = default;
  // Dispatches a session event; dropped unless the window shows a page of a trusted origin.
  virtual void session_event(const std::string& detail_json) = 0;
  // Dispatches a peer event without the address test.
  virtual void peer_event(const std::string& detail_json) = 0;
};

// The session event kinds and their fixed messages.
namespace event {
inline constexpr char kCapturePolicy[] = "capture-policy";
inline constexpr char kCaptureStats[] = "capture-stats";
inline constexpr char kPaused[] = "paused";
inline constexpr char kResumed[] = "resumed";
inline constexpr char kError[] = "error";
inline constexpr char kEnded[] = "ended";
inline constexpr char kPeerDisconnected[] = "peer-disconnected";
inline constexpr char kPreviewCodec[] = "preview-codec";
inline constexpr char kAudioError[] = "audio-error";

}  // namespace event

// {"kind":…,"message":…,"session":…}
std::string session_event_json(std::string_view session, std::string_view kind, std::string_view message);

// Builds the session event and hands it to the sink (nothing when there is no sink).
void emit_native_media_event(MediaEventSink* sink, std::string_view session, std::string_view kind,
                             std::string_view message);
inline void emit_native_media_event(const std::shared_ptr<MediaEventSink>& sink, std::string_view session,
                                    std::string_view kind, std::string_view message) {
  emit_native_media_event(sink.get(), session, kind, message);
}

}  // namespace kilu::media
