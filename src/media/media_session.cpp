#include "media/media_session.h"

#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "media/peer_events.h"
#include "media/timer_resolution.h"
#include "rtc/peer_connection.h"
#include "runtime/runtime.h"

namespace kilu::media {

boost::asio::awaitable<PeerTableLock::Guard> PeerTableLock::lock() {
  auto guard = co_await mutex_.lock();
  co_return Guard(std::move(guard), &table_);
}

void CaptureControl::stop() {
  if (broadcast_) (void)broadcast_->stop();
  audio_.stop();
}

capture::VideoOptions video_options_of(const Options& options) {
  return capture::VideoOptions{options.resolution, options.fps, options.bitrate};
}

MediaSession::MediaSession(Init init)
    : session_id(std::move(init.session_id)),
      video_codecs(std::move(init.video_codecs)),
      start_options(init.options),
      capture_state(std::make_shared<capture::BroadcastState>(video_options_of(init.options))),
      video_broadcast(runtime::Broadcast<MediaPacket>::create(kVideoBroadcastSlots)),
      audio_broadcast(runtime::Broadcast<MediaPacket>::create(kAudioBroadcastSlots)),
      session_options_(init.options),
      runtime_(init.runtime) {}

Result<std::shared_ptr<MediaSession>> make_media_session(MediaSession::Init init) {
  KILU_TRY(acquire_timer_resolution());
  auto session = std::make_shared<MediaSession>(std::move(init));
  session->holds_timer_resolution_ = true;
  session->raise_keyframe();
  return session;
}

MediaSession::~MediaSession() {
  end();
  std::unique_ptr<CaptureControl> stopper;
  if (auto slot = capture_stopper.lock()) stopper = std::move(**slot);
  if (stopper) {
    // The stop joins the capture, encoder and audio threads: not on a worker of the runtime.
    std::function<void()> job = [control = std::shared_ptr<CaptureControl>(std::move(stopper))] {
      control->stop();
    };
    if (runtime_ == nullptr || !runtime_->on_worker_thread() || !runtime_->post_blocking(job)) job();
  }
  if (holds_timer_resolution_) release_timer_resolution();
}

Result<Options> MediaSession::options() const {
  auto guard = session_options_.lock();
  if (!guard) return Error(kQualityUnavailable);
  return **guard;
}

Status MediaSession::set_options(const Options& options) {
  {
    auto guard = session_options_.lock();
    if (!guard) return Error(kQualityUnavailable);
    **guard = options;
  }
  capture_state->set_options(video_options_of(options));
  return ok_status();
}

std::optional<CodecKind> codec_in_use(const PeerTable& table) {
  for (CodecKind kind : capture::kVideoCodecs) {
    for (const auto& [id, entry] : table) {
      if (!entry.preview && entry.codec == kind) return kind;
    }
  }
  return std::nullopt;
}

void update_codec_demand(MediaSession& session, const PeerTable& table) {
  const bool visible = session.preview_visible.load();
  for (CodecKind kind : capture::kVideoCodecs) {
    bool wanted = false;
    for (const auto& [id, entry] : table) {
      if (entry.codec == kind && (!entry.preview || visible)) wanted = true;
    }
    session.capture_state->set_wanted(kind, wanted);
  }
}

std::optional<CodecKind> preview_codec_change(const PeerTable& table) {
  const auto in_use = codec_in_use(table);
  if (!in_use) return std::nullopt;
  for (const auto& [id, entry] : table) {
    if (entry.preview && entry.codec != *in_use) return in_use;
  }
  return std::nullopt;
}

void notify_preview_codec(const MediaSession& session, MediaEventSink* sink, const PeerTable& table) {
  if (auto codec = preview_codec_change(table)) {
    emit_native_media_event(sink, session.session_id, event::kPreviewCodec, capture::codec_name(*codec));
  }
}

boost::asio::awaitable<void> close_peer_connection(const PeerEntry& entry) {
  if (entry.events) entry.events->silence();
  if (!entry.peer_connection) co_return;
  co_await entry.peer_connection->async_close(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> stop_media_session(std::shared_ptr<MediaSession> session) {
  session->end();
  PeerTable removed;
  {
    auto table = co_await session->peer_table.lock();
    removed = std::exchange(*table, PeerTable{});
    update_codec_demand(*session, *table);
  }
  for (const auto& [id, entry] : removed) co_await close_peer_connection(entry);

  std::unique_ptr<CaptureControl> stopper;
  if (auto slot = session->capture_stopper.lock()) stopper = std::move(**slot);
  if (stopper) {
    auto control = std::shared_ptr<CaptureControl>(std::move(stopper));
    if (auto* rt = session->runtime()) {
      // The job gets a plain pointer: `control` is held here until the job has ended (an awaiter of
      // run_blocking waits for its job even when cancelled).
      auto stop = [raw = control.get()] { raw->stop(); };
      (void)co_await rt->run_blocking(std::move(stop));
    } else {
      control->stop();
    }
  }
  session.reset();
}

}  // namespace kilu::media
