/*
 * Runs the audio loop on a jthread. The constructor starts audio_thread_main unless the scope is
 * AudioOff. The thread builds its platform and loop, then cycles until a stop is requested or the
 * end flag is set. stop, the move assignment and the destructor request the stop and join.
 */
#include "capture/audio/audio_thread.h"

#include <pthread.h>

#include <utility>

namespace kilu::capture::audio {

namespace {

bool should_end(const AudioThreadConfig& config, const std::stop_token& stop) {
  // end_flag may be null; then only the stop token ends the loop.
  return stop.stop_requested() || (config.end_flag && config.end_flag->load());
}

Status run(AudioThreadConfig& config, const std::stop_token& stop) {
  // The platform is made here, on the audio thread, so its objects never cross threads.
  auto platform = config.make_platform();
  if (!platform) return platform.error();
  // The error sink emits "audio-error" with its text; a notice uses it without ending the audio.
  auto loop = AudioLoop::create(config.scope, *platform->backend, *platform->processes, config.exclusions,
                                config.packets, config.on_error);
  if (!loop) return loop.error();
  while (!should_end(config, stop)) KILU_TRY((*loop)->cycle());
  return ok_status();
}

}  // namespace

void audio_thread_main(AudioThreadConfig config, std::stop_token stop) {
  if (std::holds_alternative<AudioOff>(config.scope)) return;
  auto status = run(config, stop);
  // on_error is optional; without it a failure ends the audio with no report.
  if (!status && config.on_error) config.on_error(status.message());
}

AudioThread::AudioThread(AudioThreadConfig config) {
  if (std::holds_alternative<AudioOff>(config.scope)) return;
  thread_ = std::jthread([config = std::move(config)](std::stop_token stop) mutable {
    audio_thread_main(std::move(config), stop);
  });
  pthread_setname_np(thread_.native_handle(), "kilu-audio");
}

// Joins this object's running thread before taking the other's, so no thread is left without an
// owner.
AudioThread& AudioThread::operator=(AudioThread&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioThread::~AudioThread() {
  stop();
}

void AudioThread::stop() {
  // A default, moved-from or AudioOff object has no joinable thread, so stop does nothing and may
  // be called repeatedly.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace kilu::capture::audio
