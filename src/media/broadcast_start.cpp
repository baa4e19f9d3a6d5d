#include "media/broadcast_start.h"

#include <chrono>

#include "runtime/runtime.h"

namespace kilu::media {
namespace {

using namespace std::chrono_literals;
namespace audio = capture::audio;

// The audio thread's hold on the audio queue: when the thread's packet sink goes (the thread
// ended, or never started), the queue closes and its forwarding task ends.
struct AudioQueueHold {
  explicit AudioQueueHold(std::shared_ptr<AudioQueue> q) : queue(std::move(q)) {}
  AudioQueueHold(const AudioQueueHold&) = delete;
  AudioQueueHold& operator=(const AudioQueueHold&) = delete;
  ~AudioQueueHold() { queue->close(); }
  std::shared_ptr<AudioQueue> queue;
};

// Everything one broadcast's start is given, assembled from the taken pick and the media state.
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

Result<audio::AudioScope> audio_scope(const BroadcastPlatform& platform, const BroadcastStart& start) {
  if (!start.options.audio) return audio::AudioScope(audio::AudioOff{});
  if (!start.target.is_window) return audio::AudioScope(audio::AudioAll{});
  const auto pid = platform.window_process ? platform.window_process(start.target.id) : std::nullopt;
  if (!pid || *pid == 0) return Error(sentences::kWindowUnavailable);
  return audio::AudioScope(audio::AudioWindow{*pid});
}

// Runs on the blocking pool. Returns the running session, or the start's sentence; anything made
// before a failure is stopped and dropped.
Result<std::shared_ptr<MediaSession>> start_broadcast_blocking(const BroadcastPlatform& platform,
                                                               capture::CaptureBackend* backend,
                                                               BroadcastStart start) {
  if (start.runtime == nullptr || backend == nullptr) return Error(sentences::kNoEncoder);
  // The codecs of the one-time probe.
  std::vector<CodecKind> codecs =
      platform.native_codecs ? platform.native_codecs() : std::vector<CodecKind>{};
  if (codecs.empty()) return Error(sentences::kNoEncoder);

  // The timer resolution and the record with its broadcasts and its capture side; a keyframe is
  // asked for at once.
  auto made = make_media_session(
      {start.session_id, std::move(codecs), start.options, start.runtime, start.timer_resolution});
  if (!made) return made.error();
  std::shared_ptr<MediaSession> session = std::move(made).value();
  auto audio_queue = std::make_shared<AudioQueue>(kAudioQueueCapacity);

  // What the audio thread captures.
  auto scope = audio_scope(platform, start);
  if (!scope) return scope.error();

  // The capture thread, whose start also starts the encoder thread.
  capture::BroadcastRequest request;
  request.target = start.target;
  request.media_diagnostics = start.media_diagnostics;
  if (Status started = session->start_capture(*backend, request, platform.open_encoder); !started) {
    return Error(sentences::kCaptureFailed + started.message());
  }

  // The capture policy, for diagnostics.
  if (start.media_diagnostics) {
    emit_native_media_event(start.main_window, start.session_id, event::kCapturePolicy,
                            backend->probe_borderless_capture() ? "borderless" : "system-border");
  }

  // The forwarding tasks.
  if (!start.runtime->spawn(
          forward_packets(session->broadcast().video_queue(), session->video_broadcast())) ||
      !start.runtime->spawn(forward_packets(audio_queue, session->audio_broadcast()))) {
    return Error(runtime::sentences::kBlockingFailedMessage);
  }

  // The audio thread (with the scope that captures nothing it starts no thread, and its sink's
  // going closes the audio queue at once), joined by the record with the capture.
  audio::AudioThreadConfig config;
  config.scope = *scope;
  config.exclusions = [exclusions = start.audio_exclusions]() -> Result<audio::ExclusionSet> {
    if (!exclusions) return audio::ExclusionSet{};
    return exclusions->copy();
  };
  config.end_flag = session->broadcast().end_flag();
  config.packets = [hold = std::make_shared<AudioQueueHold>(audio_queue)](MediaPacket packet) {
    (void)hold->queue->try_send(std::move(packet));
  };
  config.on_error = [window = start.main_window, id = start.session_id](const std::string& text) {
    emit_native_media_event(window, id, event::kAudioError, text);
  };
  config.make_platform = platform.make_audio_platform;
  session->keep_audio_thread(audio::AudioThread(std::move(config)));

  // The watch task.
  if (!start.runtime->spawn(watch_capture(start.main_window, start.session_id, session, start.target,
                                          start.media_diagnostics))) {
    return Error(runtime::sentences::kBlockingFailedMessage);
  }
  return session;
}

// The select's end once its broadcast runs: the session made current and the pick answered.
boost::asio::awaitable<Status> make_started_current(MediaState& state, ChosenPick chosen,
                                                    std::shared_ptr<MediaSession> session) {
  PendingPick& pick = chosen.pick;
  PickResult result{session->session_id(), session->has_audio(), chosen.source.display_name,
                    session->video_codecs()};
  // A broken lock drops the pick's reply unanswered with the record.
  auto made_current = co_await state.make_current(session, chosen.resets);
  if (!made_current) co_return made_current.error();
  if (!*made_current) {
    // The media side was reset while this session started (the page that asked is gone): the
    // session has been stopped, and the pick ends as a reset ends an open one.
    pick.reply.send(Error(kPickCancelled));
    co_return ok_status();
  }
  if (!pick.reply.send(std::move(result))) co_await stop_media_session(std::move(session));
  co_return ok_status();
}

}  // namespace

std::string capture_stats_message(std::uint64_t frames, std::uint64_t bytes, std::size_t peers) {
  return "captured=" + std::to_string(frames) + " encoded_bytes=" + std::to_string(bytes) +
         " peers=" + std::to_string(peers);
}

boost::asio::awaitable<Status> start_chosen_broadcast(MediaState& state, BroadcastPlatform platform,
                                                      runtime::Runtime& runtime, std::string source_id,
                                                      bool audio) {
  auto chosen = state.take_chosen_pick(source_id);
  if (!chosen) co_return chosen.error();
  PendingPick& pick = chosen->pick;

  BroadcastStart start{.main_window = pick.main_window,
                       .session_id = state.next_media_id(),
                       .target = chosen->source.target,
                       .options = pick.requested_options,
                       .audio_exclusions = state.audio_exclusions(),
                       .media_diagnostics = state.media_diagnostics(),
                       .runtime = &runtime,
                       .timer_resolution = state.timer_resolution()};
  start.options.audio = audio;
  auto job = [&state, &platform, &start] {
    return start_broadcast_blocking(platform, state.broadcast_backend(), std::move(start));
  };
  auto ran = co_await runtime.run_blocking(std::move(job));
  // The start's sentence, or "Falha ao iniciar a captura" when the job itself failed, answers
  // the pick.
  auto started = ran ? std::move(ran).value() : Error(sentences::kStartFailed);
  if (!started) {
    pick.reply.send(started.error());
    co_return ok_status();
  }
  co_return co_await make_started_current(state, std::move(*chosen), std::move(started).value());
}

boost::asio::awaitable<void> forward_packets(std::shared_ptr<runtime::BoundedQueue<MediaPacket>> queue,
                                             PacketSender broadcast) {
  for (;;) {
    auto packet = co_await queue->async_receive();
    if (!packet) co_return;
    (void)broadcast.send(std::move(*packet));
  }
}

boost::asio::awaitable<void> watch_capture(std::shared_ptr<MediaEventSink> window, std::string session_id,
                                           std::weak_ptr<MediaSession> weak, capture::CaptureTarget target,
                                           bool diagnostics) {
  auto last_stats = std::chrono::steady_clock::now();
  bool paused = false;
  co_await runtime::sleep_for(400ms);
  for (;;) {
    {
      auto session = weak.lock();
      if (!session) co_return;
      if (diagnostics && std::chrono::steady_clock::now() - last_stats >= 1s) {
        last_stats = std::chrono::steady_clock::now();
        const auto frames = session->broadcast().captured_frames();
        const auto bytes = session->broadcast().encoded_bytes();
        std::size_t peers = 0;
        {
          auto table = co_await session->peer_table().lock();
          peers = table->size();
        }
        emit_native_media_event(window, session_id, event::kCaptureStats,
                                capture_stats_message(frames, bytes, peers));
      }
      if (session->ended()) {
        if (auto error = session->take_capture_error()) {
          emit_native_media_event(window, session_id, event::kError, *error);
        }
        emit_native_media_event(window, session_id, event::kEnded, sentences::kEndedMessage);
        co_return;
      }
      const bool minimised = target.is_window && session->broadcast().source_minimised();
      if (minimised != paused) {
        paused = minimised;
        if (minimised) {
          emit_native_media_event(window, session_id, event::kPaused, sentences::kPausedMessage);
        } else {
          emit_native_media_event(window, session_id, event::kResumed, "");
        }
      }
    }
    co_await runtime::sleep_for(400ms);
  }
}

}  // namespace kilu::media
