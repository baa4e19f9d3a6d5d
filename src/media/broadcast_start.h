// The start of a broadcast and what runs beside it: start_broadcast_blocking (on the runtime's
// blocking pool) builds the MediaSession, starts the capture, encoder and audio threads and the
// session's tasks; the two forwarding tasks move encoded packets from the bounded queues into the
// broadcasts every peer reads; watch_capture reports pause, resume, diagnostics, error and end.
//
// Threads and tasks of one broadcast:
// - capture thread: started by Broadcast::start (through the backend), joined by Broadcast::stop;
//   touches the broadcast's shared state and the frame mailbox.
// - encoder thread "kilu-encode": started by Broadcast::start, joined by Broadcast::stop after the
//   capture thread; touches the broadcast's shared state and try-sends into its video queue, which
//   it closes.
// - audio thread: started here (AudioThread) and handed to the session; reads the end flag,
//   copies the exclusion set under its lock, try-sends into the audio queue, which closes when the
//   thread's packet sink goes; reports its failure as "audio-error".
// All three are joined by MediaSession::stop_capture (the broadcast's two, then the audio thread):
// the stop runs it on the blocking pool; the record's destruction joins them in place or, on a
// worker thread of the runtime, on the blocking pool.
// - forwarding tasks (runtime tasks): each holds its queue and a sender of its broadcast; they end
//   when their queue closes, or at the runtime's shutdown.
// - watch task (runtime task): holds a weak reference to the session; ends with the broadcast or
//   when the record is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/audio/audio_backend.h"
#include "capture/capturer.h"
#include "capture/video_encoder.h"
#include "media/media_events.h"
#include "media/media_session.h"
#include "media/media_state.h"
#include "media/sentences.h"

namespace kilu::runtime {
class Runtime;
}

namespace kilu::media {

// What the start needs of the platform; the desktop side fills it with the real one.
struct BroadcastPlatform {
  capture::CaptureBackend* capture = nullptr;
  capture::VideoEncoderOpener open_encoder;
  // The video codecs this machine encodes, H.264 before AV1 (the one-time encoder probe).
  std::function<std::vector<CodecKind>()> native_codecs;
  // Made on the audio thread.
  std::function<Result<capture::audio::AudioPlatform>()> make_audio_platform;
  // The process that owns a window; none or 0 when unknown.
  std::function<std::optional<std::uint32_t>(std::uint32_t window)> window_process;
};

struct BroadcastStart {
  std::shared_ptr<MediaEventSink> main_window;  // the window that made the pick
  std::string session_id;
  capture::CaptureTarget target;
  Options options;  // the audio flag is the picker's choice
  std::shared_ptr<AudioExclusions> audio_exclusions;
  bool media_diagnostics = false;  // the program runs with --media-diagnostics
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<TimerResolution> timer_resolution;  // the media state's
};

// Runs on the blocking pool. Returns the running session, or the start's sentence; anything made
// before a failure is stopped and dropped.
Result<std::shared_ptr<MediaSession>> start_broadcast_blocking(const BroadcastPlatform& platform,
                                                               BroadcastStart start);

// Moves every packet of `queue` into the broadcast until the queue closes.
boost::asio::awaitable<void> forward_packets(std::shared_ptr<runtime::BoundedQueue<MediaPacket>> queue,
                                             PacketSender broadcast);

// Every 400 ms (a fresh wait after each pass): diagnostics line at most once a second, "error" and
// "ended" once the broadcast is over, "paused"/"resumed" as a captured window is minimised and
// restored.
boost::asio::awaitable<void> watch_capture(std::shared_ptr<MediaEventSink> window, std::string session_id,
                                           std::weak_ptr<MediaSession> session, capture::CaptureTarget target,
                                           bool diagnostics);

// "captured=" n " encoded_bytes=" n " peers=" n
std::string capture_stats_message(std::uint64_t frames, std::uint64_t bytes, std::size_t peers);

}  // namespace kilu::media
