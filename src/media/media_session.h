// MediaSession: the one running broadcast, shared by reference counting. MediaState holds it
// while it is current; commands, answers and the stop hold it while they run; the sender tasks and
// the watch task hold only weak references.
//
// It owns the broadcast's capture side (capture::Broadcast, made with the record before the
// capture starts: the end flag, the keyframe request, the codec demand, the capture settings, the
// counters and the video queue) and its audio thread, the two packet broadcasts every peer reads,
// the peer table and the preview's visibility. Peers hold the broadcast's keyframe handle, its end
// flag and weak references to the record, never the record itself.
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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/audio/audio_thread.h"
#include "capture/broadcast.h"
#include "capture/media_types.h"
#include "media/media_events.h"
#include "media/records.h"
#include "media/sentences.h"
#include "media/timer_resolution.h"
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

class Viewer;

// One entry of a session's peer table, keyed by the page's peer id. An entry "holds" a connection
// when `peer_connection` is that very object.
struct PeerEntry {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  // The peer's record (media/viewer.h): its codec, whether it is the preview, its target bitrate.
  // Whoever closes the connection on the program's own account silences it first
  // (close_peer_connection), so no event of the old connection reaches the page under a peer id
  // that another connection may hold by then.
  std::shared_ptr<Viewer> viewer;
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

class MediaSession {
 public:
  struct Init {
    std::string session_id;
    std::vector<CodecKind> video_codecs;
    Options options;
    // Where a stop that must not block a worker thread is moved; may be null (tests, and after
    // the runtime has shut down), then the stop runs where the last reference goes.
    runtime::Runtime* runtime = nullptr;
    // The process's timer resolution guard, which the record holds while it lives; may be null
    // (tests), then none is held.
    std::shared_ptr<TimerResolution> timer_resolution;
  };

  explicit MediaSession(Init init);
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;
  ~MediaSession();

  const std::string& session_id() const { return session_id_; }
  // H.264 before AV1; never empty.
  const std::vector<CodecKind>& video_codecs() const { return video_codecs_; }
  // The picker's audio choice; never changed.
  bool has_audio() const { return audio_; }

  // The capture side as everyone else sees it: the keyframe handle, the end flag, the settings,
  // the codec demand, the counters and the encoded video. Made with the record; only the record
  // starts and stops it.
  const capture::Broadcast& broadcast() const { return *broadcast_; }
  bool ended() const { return broadcast_->ended(); }
  void end() { broadcast_->end(); }
  void set_codec_wanted(CodecKind kind, bool wanted) { broadcast_->set_codec_wanted(kind, wanted); }
  // What ended the capture, once; nothing when it ended without an error.
  std::optional<std::string> take_capture_error() { return broadcast_->take_error(); }

  // The current settings: the start's audio choice, room and theme with the capture settings in
  // force.
  Options options() const;
  // New capture settings (resolution, frame rate, bitrate), which the capture and encoder threads
  // read at their next frame. The audio choice, room and theme stay the start's.
  void set_options(const Options& options);

  // What the peers' senders subscribe to.
  const PacketSender& video_broadcast() const { return video_broadcast_; }
  const PacketSender& audio_broadcast() const { return audio_broadcast_; }
  PeerTableLock& peer_table() { return peer_table_; }

  // Whether the page's preview is on screen; any thread.
  bool preview_visible() const { return preview_visible_.load(); }
  // Stores `visible` and returns what it replaces.
  bool set_preview_visible(bool visible) { return preview_visible_.exchange(visible); }

  // Starts the capture thread, and with it the encoder thread, on the request's target (the
  // broadcast start does, once, on the blocking pool). A failure is the capturer's sentence.
  Status start_capture(capture::CaptureBackend& backend, const capture::BroadcastRequest& request,
                       capture::VideoEncoderOpener open_encoder);
  // Hands the broadcast's running audio thread to the record, which joins it with the capture.
  void keep_audio_thread(capture::audio::AudioThread audio);
  // Ends the broadcast and joins the capture thread, the encoder thread and the audio thread, in
  // that order. Blocks: never on a worker thread of the runtime. Idempotent.
  void stop_capture();

  runtime::Runtime* runtime() const { return runtime_; }

 private:
  const std::string session_id_;
  const std::vector<CodecKind> video_codecs_;
  const bool audio_;
  const std::optional<std::string> room_;
  const std::optional<Theme> theme_;
  // Made here, never replaced; the destruction moves it (and the audio thread) to wherever the
  // joins may run.
  std::unique_ptr<capture::Broadcast> broadcast_;
  std::mutex audio_mutex_;
  capture::audio::AudioThread audio_thread_;  // guarded by audio_mutex_
  bool capture_joined_ = false;               // stop_capture() has run; guarded by audio_mutex_
  PacketSender video_broadcast_;
  PacketSender audio_broadcast_;
  PeerTableLock peer_table_;
  std::atomic<bool> preview_visible_{true};
  runtime::Runtime* runtime_;
  std::shared_ptr<TimerResolution> timer_resolution_;  // set once acquired
  friend Result<std::shared_ptr<MediaSession>> make_media_session(Init init);
};

// Builds the record: acquires the process timer resolution first ("Temporizador indisponível",
// "Não foi possível preparar os temporizadores da transmissão"), then makes the packet broadcasts
// and the capture side, with a keyframe already asked for.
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
// each connection in turn, then joins the capture's threads on the blocking pool and waits for
// them. Never fails; no session, nothing to do.
boost::asio::awaitable<void> stop_media_session(std::shared_ptr<MediaSession> session);

}  // namespace kilu::media
