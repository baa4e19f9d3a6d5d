/*
 * Owns one broadcast's record: the capture Broadcast, the video and audio packet broadcasts, the
 * audio thread and the peer table. make_media_session acquires the timer resolution and asks for a
 * first keyframe, start_capture and keep_audio_thread attach the threads, and stop_capture joins
 * them. stop_media_session ends the session, closes its peers and joins the threads on the
 * blocking pool; the destructor joins them itself when that has not happened.
 */
#include "media/media_session.h"

#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "media/timer_resolution.h"
#include "media/viewer.h"
#include "rtc/peer_connection.h"
#include "runtime/runtime.h"

namespace kilu::media {

// The mutex stays held while the returned Guard lives, and the guard carries the table's address,
// so callers reach the table through the held lock.
boost::asio::awaitable<PeerTableLock::Guard> PeerTableLock::lock() {
  auto guard = co_await mutex_.lock();
  co_return Guard(std::move(guard), &table_);
}

capture::VideoOptions video_options_of(const Options& options) {
  return capture::VideoOptions{options.resolution, options.fps, options.bitrate};
}

MediaSession::MediaSession(Init init)
    : session_id_(std::move(init.session_id)),
      video_codecs_(std::move(init.video_codecs)),
      audio_(init.options.audio),
      room_(std::move(init.options.room)),
      theme_(std::move(init.options.theme)),
      broadcast_(std::make_unique<capture::Broadcast>(video_options_of(init.options))),
      video_broadcast_(runtime::Broadcast<MediaPacket>::create(kVideoBroadcastSlots)),
      audio_broadcast_(runtime::Broadcast<MediaPacket>::create(kAudioBroadcastSlots)),
      runtime_(init.runtime) {}

Result<std::shared_ptr<MediaSession>> make_media_session(MediaSession::Init init) {
  // The timer is acquired before the record exists, so a failed acquire returns with nothing made;
  // once made, the session owns the timer and the destructor releases it.
  std::shared_ptr<TimerResolution> timer = std::move(init.timer_resolution);
  if (timer) KILU_TRY(timer->acquire());
  auto session = std::make_shared<MediaSession>(std::move(init));
  session->timer_resolution_ = std::move(timer);
  session->broadcast_->keyframe().request();
  return session;
}

namespace {

// What the joins need once the record is gone.
struct CaptureThreads {
  std::unique_ptr<capture::Broadcast> broadcast;
  capture::audio::AudioThread audio;
  void stop() {
    (void)broadcast->stop();
    audio.stop();
  }
};

}  // namespace

MediaSession::~MediaSession() {
  end();
  // The threads move into a shared holder so that a job posted to the blocking pool still has them
  // after this record is freed.
  auto threads = std::make_shared<CaptureThreads>();
  threads->broadcast = std::move(broadcast_);
  bool joined = false;
  {
    std::lock_guard lock(audio_mutex_);
    threads->audio = std::move(audio_thread_);
    joined = capture_joined_;
  }
  // The stop joins the capture, encoder and audio threads: not on a worker of the runtime.
  std::function<void()> job = [threads] { threads->stop(); };
  // The stops run in place when stop_capture already joined, without a runtime, off the runtime's
  // workers, or when posting fails; on a worker thread they go to the blocking pool.
  if (joined || runtime_ == nullptr || !runtime_->on_worker_thread() || !runtime_->post_blocking(job)) job();
  if (timer_resolution_) timer_resolution_->release();
}

Status MediaSession::start_capture(capture::CaptureBackend& backend, const capture::BroadcastRequest& request,
                                   capture::VideoEncoderOpener open_encoder) {
  return broadcast_->start(backend, request, std::move(open_encoder));
}

void MediaSession::keep_audio_thread(capture::audio::AudioThread audio) {
  std::lock_guard lock(audio_mutex_);
  audio_thread_ = std::move(audio);
}

void MediaSession::stop_capture() {
  (void)broadcast_->stop();
  std::lock_guard lock(audio_mutex_);
  audio_thread_.stop();
  // Set under the audio mutex, which the destructor also takes to read it, so a later destruction
  // runs its stops in place.
  capture_joined_ = true;
}

Options MediaSession::options() const {
  const capture::VideoOptions video = broadcast_->options();
  return Options{video.resolution, video.fps, video.bitrate, audio_, room_, theme_};
}

void MediaSession::set_options(const Options& options) {
  broadcast_->set_options(video_options_of(options));
}

std::optional<CodecKind> codec_in_use(const PeerTable& table) {
  // Codecs are tried in kVideoCodecs order, so the first kind used by any non-preview viewer wins;
  // with only preview viewers the answer is none.
  for (CodecKind kind : capture::kVideoCodecs) {
    for (const auto& [id, entry] : table) {
      if (!entry.viewer->preview && entry.viewer->codec == kind) return kind;
    }
  }
  return std::nullopt;
}

void update_codec_demand(MediaSession& session, const PeerTable& table) {
  const bool visible = session.preview_visible();
  for (CodecKind kind : capture::kVideoCodecs) {
    // A kind is wanted while some viewer uses it and is not a preview, or is a preview while the
    // preview is visible; every kind's flag is set on each call.
    bool wanted = false;
    for (const auto& [id, entry] : table) {
      if (entry.viewer->codec == kind && (!entry.viewer->preview || visible)) wanted = true;
    }
    session.set_codec_wanted(kind, wanted);
  }
}

std::optional<CodecKind> preview_codec_change(const PeerTable& table) {
  const auto in_use = codec_in_use(table);
  if (!in_use) return std::nullopt;
  for (const auto& [id, entry] : table) {
    // Answers the in-use codec when some preview viewer is on another one; notify_preview_codec
    // sends its name as a preview-codec event.
    if (entry.viewer->preview && entry.viewer->codec != *in_use) return in_use;
  }
  return std::nullopt;
}

void notify_preview_codec(const MediaSession& session, MediaEventSink* sink, const PeerTable& table) {
  if (auto codec = preview_codec_change(table)) {
    emit_native_media_event(sink, session.session_id(), event::kPreviewCodec, capture::codec_name(*codec));
  }
}

boost::asio::awaitable<void> close_peer_connection(const PeerEntry& entry) {
  if (entry.viewer) entry.viewer->silence();
  if (!entry.peer_connection) co_return;
  co_await entry.peer_connection->async_close(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> stop_media_session(std::shared_ptr<MediaSession> session) {
  if (!session) co_return;
  session->end();
  PeerTable removed;
  {
    auto table = co_await session->peer_table().lock();
    removed = std::exchange(*table, PeerTable{});
    // The table is empty here, so every codec's wanted flag is cleared.
    update_codec_demand(*session, *table);
  }
  // The connections are closed after the lock has been released.
  for (const auto& [id, entry] : removed) co_await close_peer_connection(entry);

  if (auto* rt = session->runtime()) {
    // The job gets a plain pointer: `session` is held here until the job has ended (an awaiter of
    // run_blocking waits for its job even when cancelled).
    auto stop = [raw = session.get()] { raw->stop_capture(); };
    (void)co_await rt->run_blocking(std::move(stop));
  } else {
    session->stop_capture();
  }
  session.reset();
}

}  // namespace kilu::media
