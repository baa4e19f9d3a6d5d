// The start of a broadcast and what runs beside it: start_chosen_broadcast takes the open pick
// for the chosen source, starts the broadcast on the runtime's blocking pool (the MediaSession,
// the capture, encoder and audio threads and the session's tasks) and makes it the current
// session; the two forwarding tasks move encoded packets from the bounded queues into the
// broadcasts every peer reads; watch_capture reports pause, resume, diagnostics, error and end.
//
// Threads and tasks of one broadcast:
// - capture thread: started by MediaSession::start_capture (through the backend), joined by
//   MediaSession::stop_capture; touches the broadcast's shared state and the frame mailbox.
// - encoder thread "kilu-encode": started with the capture, joined after the capture thread;
//   touches the broadcast's shared state and try-sends into its video queue, which it closes.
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

// What the start needs of the platform besides the media state's capture backend; the desktop
// side gives the real one (system_broadcast_platform), tests give fakes.
struct BroadcastPlatform {
  capture::VideoEncoderOpener open_encoder;
  // The video codecs this machine encodes, H.264 before AV1 (the one-time encoder probe).
  std::function<std::vector<CodecKind>()> native_codecs;
  // Made on the audio thread.
  std::function<Result<capture::audio::AudioPlatform>()> make_audio_platform;
  // The process that owns a window; none or 0 when unknown.
  std::function<std::optional<std::uint32_t>(std::uint32_t window)> window_process;
};

// The select of a listed source: takes the open pick for `source_id`, numbers the session, starts
// the broadcast of that source with the pick's options (its audio flag set to `audio`) on the
// blocking pool, makes it the current session (stopping the one it replaces) and answers the pick
// with its PickResult. The pick is answered instead with the start's sentence ("Falha ao iniciar
// a captura" when the blocking job itself failed), or with "cancelled" when the media side was
// reset since the pick was taken (the new session is then stopped); a pick whose waiting task is
// gone stops the new session. Each of these succeeds: the picker's work is done.
// Fails with the sentence of taking the pick ("Seletor indisponível", "Seletor encerrado",
// "Escolha uma tela ou janela": nothing taken, nothing started), or with "Captura indisponível"
// when the current session's lock is broken (the pick's reply is dropped unanswered and the new
// session released).
boost::asio::awaitable<Status> start_chosen_broadcast(MediaState& state, BroadcastPlatform platform,
                                                      runtime::Runtime& runtime, std::string source_id,
                                                      bool audio);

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
