// The platform seam of application audio: the sound system that says which processes play and
// captures one process tree, and the process list. The audio loop owns one of each and uses them
// on its own thread only; tests drive the loop through fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/result.h"
#include "capture/audio/audio_types.h"

namespace kilu::capture::audio {

// One captured packet, valid until release_packet(): interleaved stereo 32-bit float frames at
// 48 kHz whose first frame sits at `first_frame` on the audio clock.
struct CapturedPacket {
  std::span<const float> samples;  // empty data means "no data"
  std::uint32_t frames = 0;
  std::uint64_t first_frame = 0;
  bool silent = false;
  bool timestamp_error = false;
};

// The capture of one process tree. Closed by destruction.
class AudioCaptureSession {
 public:
  virtual ~AudioCaptureSession() = default;
  // The tree's root process has exited.
  virtual bool has_exited() = 0;
  // The next captured packet, nullopt when none is ready; an error ends the session.
  virtual Result<std::optional<CapturedPacket>> next_packet() = 0;
  // Gives the packet of next_packet() back; an error ends the session.
  virtual Status release_packet() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The processes that own an active playback stream.
  virtual Result<std::set<std::uint32_t>> list_audio_session_pids() = 0;
  // Starts capturing the tree rooted at pid; the error's text is dropped by the caller.
  virtual Result<std::unique_ptr<AudioCaptureSession>> open_session(std::uint32_t pid) = 0;
  // The audio clock: 48 kHz frames of the monotonic clock.
  virtual std::uint64_t clock_frames() = 0;
  // Waits until some session may have data, or for at most `ms` milliseconds.
  virtual void wait(int ms) = 0;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // Every running process, or sentences::kProcessesUnavailable.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
  // A table holding at least the given roots, their ancestors and their descendants; cheaper than
  // a full snapshot where the platform allows.
  virtual Result<ProcessTable> trees(const std::set<std::uint32_t>& roots) = 0;
};

}  // namespace kilu::capture::audio

namespace kilu::capture::audio {

// The platform's half of an audio thread, made on that thread.
struct AudioPlatform {
  std::unique_ptr<AudioBackend> backend;
  std::unique_ptr<ProcessSource> processes;
};

}  // namespace kilu::capture::audio
