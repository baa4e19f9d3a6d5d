// MediaSession: the one running broadcast, shared by reference counting. MediaState's
// current_session holds it while it is current; commands, answers and the stop hold it while they
// run; the sender tasks and the watch task hold only weak references.
//
// The fields the capture side shares live in `capture_state` (capture/broadcast_state.h), made with
// the record before the capture starts:
//   end_flag        capture_state->ended() / end(); end_flag() gives a shared read-only reference
//   keyframe        capture_state->request_keyframe() (the keyframe Signal)
//   av1_wanted,
//   h264_wanted     capture_state->set_wanted() / wanted()
//   encoder_stats   capture_state->encoder_stats()
//   captured_frames, encoded_bytes, capture_error: capture_state's counters and take_error()
//   video_queue     capture_state->video_queue() (capacity 4)
// `session_options` keeps the whole Options (room and theme too) under its own lock; set_options()
// also hands the video part to the capture side.
//
// Destruction (when the last reference goes, on whatever thread drops it) ends the broadcast and
// stops its threads. Stopping joins threads, so it never runs on a worker thread of the runtime:
// there the stop moves to the blocking pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/audio/audio_thread.h"
#include "capture/broadcast.h"
#include "capture/broadcast_state.h"
#include "capture/media_types.h"
#include "media/media_events.h"
#include "media/peer_flags.h"
#include "media/records.h"
#include "runtime/breakable_mutex.h"
#include "runtime/broadcast.h"
#include "runtime/semaphore.h"

namespace kilu::rtc {
class PeerConnection;
}
namespace kilu::runtime {
class Runtime;
}

namespace kilu::media {

using capture::CodecKind;
using capture::MediaPacket;
using PacketSender = runtime::BroadcastSender<MediaPacket>;
using PacketReceiver = runtime::BroadcastReceiver<MediaPacket>;
using AudioQueue = runtime::BoundedQueue<MediaPacket>;

inline constexpr std::size_t kAudioQueueCapacity = 8;
inline constexpr std::size_t kVideoBroadcastSlots = 8;
inline constexpr std::size_t kAudioBroadcastSlots = 16;

inline constexpr char kQualityUnavailable[] = "Qualidade indisponível";
inline constexpr char kCaptureUnavailable[] = "Captura indisponível";

class SessionPeerEvents;

// One entry of a session's peer table, keyed by the page's peer id. An entry "holds" a connection
// when `peer_connection` is that very object.
struct PeerEntry {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  CodecKind codec = CodecKind::h264;
  bool preview = false;
  // The connection's event handler, which also keeps the peer's target bitrate. Whoever closes the
  // connection on the program's own account silences it first (close_peer_connection), so no event
  // of the old connection reaches the page under a peer id that another connection may hold by
  // then.
  std::shared_ptr<SessionPeerEvents> events;
};

using PeerTable = std::map<std::string, PeerEntry>;

// The peer table behind an asynchronous FIFO lock that may be held across waits.
class PeerTableLock {
 public:
  class Guard {
   public:
    PeerTable& operator*() { return *table_; }
    PeerTable* operator->() { return table_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class PeerTableLock;
    Guard(runtime::AsyncMutex::Guard guard, PeerTable* table) : guard_(std::move(guard)), table_(table) {}
    runtime::AsyncMutex::Guard guard_;
    PeerTable* table_;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  runtime::AsyncMutex mutex_;
  PeerTable table_;
};

// The threads of a running capture: the capture Broadcast (capture and encoder threads) and the
// audio thread. stop() ends the broadcast and joins all three; dropping it does the same.
class CaptureControl {
 public:
  CaptureControl(std::unique_ptr<capture::Broadcast> broadcast, capture::audio::AudioThread audio)
      : broadcast_(std::move(broadcast)), audio_(std::move(audio)) {}
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;
  ~CaptureControl() { stop(); }

  void stop();
  // The captured window is minimised (always false for a monitor).
  bool source_minimised() const { return broadcast_ && broadcast_->source_minimised(); }

 private:
  std::unique_ptr<capture::Broadcast> broadcast_;
  capture::audio::AudioThread audio_;
};

class MediaSession {
 public:
  struct Init {
    std::string session_id;
    std::vector<CodecKind> video_codecs;
    Options options;
    // Where a stop that must not block a worker thread is moved; may be null (tests, and after
    // the runtime has shut down), then the stop runs where the last reference goes.
    runtime::Runtime* runtime = nullptr;
  };

  explicit MediaSession(Init init);
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;
  ~MediaSession();

  const std::string session_id;
  const std::vector<CodecKind> video_codecs;  // H.264 before AV1; never empty
  const Options start_options;                // never changed
  bool has_audio() const { return start_options.audio; }

  const std::shared_ptr<capture::BroadcastState> capture_state;

  bool ended() const { return capture_state->ended(); }
  void end() { capture_state->end(); }
  // The end flag as a shared read-only reference, readable after the record is gone.
  std::shared_ptr<const std::atomic<bool>> end_flag() const {
    return {capture_state, &capture_state->end_flag()};
  }
  void raise_keyframe() { capture_state->request_keyframe(); }

  // The current settings; "Qualidade indisponível" when their lock is broken.
  Result<Options> options() const;
  // Replaces the settings and hands resolution, frame rate and bitrate to the capture side.
  Status set_options(const Options& options);

  PacketSender video_broadcast;
  PacketSender audio_broadcast;
  PeerTableLock peer_table;
  // Stops the capture's threads; taken out and run by the stop, or by the destruction.
  runtime::BreakableMutex<std::unique_ptr<CaptureControl>> capture_stopper;
  std::atomic<bool> preview_visible{true};

  runtime::Runtime* runtime() const { return runtime_; }

 private:
  mutable runtime::BreakableMutex<Options> session_options_;
  runtime::Runtime* runtime_;
  bool holds_timer_resolution_ = false;
  friend Result<std::shared_ptr<MediaSession>> make_media_session(Init init);
};

// Builds the record (step "build the record" of the broadcast start): acquires the process timer
// resolution first ("Temporizador indisponível", "Não foi possível preparar os temporizadores da
// transmissão"), then makes the broadcasts and the capture-side state, with the keyframe already
// raised.
Result<std::shared_ptr<MediaSession>> make_media_session(MediaSession::Init init);

capture::VideoOptions video_options_of(const Options& options);

// ---- codec demand and the preview's codec (called with the peer table's lock held) ----

// The first codec, H.264 then AV1, that some viewer (not the preview) uses.
std::optional<CodecKind> codec_in_use(const PeerTable& table);
// av1_wanted / h264_wanted: some entry of that codec that is a viewer, or the preview while it is
// visible. An empty table clears both.
void update_codec_demand(MediaSession& session, const PeerTable& table);
// The codec the preview should switch to ("preview-codec"), when a preview entry differs from the
// viewers' codec.
std::optional<CodecKind> preview_codec_change(const PeerTable& table);
// Sends "preview-codec" with that codec's name through the sink, when there is a change.
void notify_preview_codec(const MediaSession& session, MediaEventSink* sink, const PeerTable& table);

// Silences the connection's page events, then closes it and waits for the close.
boost::asio::awaitable<void> close_peer_connection(const PeerEntry& entry);

// The orderly stop: sets the end flag, empties the peer table (clearing the codec demand), closes
// each connection in turn, then runs the capture stopper on the blocking pool and waits for it.
// Never fails.
boost::asio::awaitable<void> stop_media_session(std::shared_ptr<MediaSession> session);

}  // namespace kilu::media
