// AudioThread: owns a broadcast's audio thread. start() runs the audio loop on a thread of its
// own until the broadcast's end flag is set or stop() is called; stop() and the destructor join
// it. The thread touches only what it is given: its own platform objects (made on the thread),
// the exclusion copier, the end flag (read once per cycle), the packet sink (called from the
// thread, never blocking) and the error sink (called at most once, from the thread, when a
// failure ends the audio; the broadcast goes on without sound).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "capture/audio/audio_backend.h"
#include "capture/audio/audio_loop.h"
#include "capture/audio/audio_types.h"

namespace kilu::capture::audio {

struct AudioThreadConfig {
  AudioScope scope = AudioOff{};
  ExclusionCopier exclusions;
  std::shared_ptr<const std::atomic<bool>> end_flag;
  PacketSink packets;
  // Receives the failure text that ended the audio, and the notices that do not end it
  // ("audio-error" both).
  std::function<void(const std::string&)> on_error;
  // Makes the sound system's connection and the process source on the audio thread.
  std::function<Result<AudioPlatform>()> make_platform;
};

class AudioThread {
 public:
  AudioThread() = default;
  // Starts the thread; with the scope AudioOff no thread is started.
  explicit AudioThread(AudioThreadConfig config);
  AudioThread(AudioThread&&) noexcept = default;
  AudioThread& operator=(AudioThread&&) noexcept;
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;
  ~AudioThread();

  // Asks the thread to end and joins it; it ends within one cycle (at most about 20 ms).
  void stop();
  bool started() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// The thread's body: runs cycles until `end_flag` is set or `stop` is requested.
void audio_thread_main(AudioThreadConfig config, std::stop_token stop);

}  // namespace kilu::capture::audio
