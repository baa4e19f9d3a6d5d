// The work of a broadcast's audio thread, without the thread: choose the process trees to
// capture, drain their captured packets onto the mixing ring, cut the ring into 20 ms blocks 40 to
// 60 ms behind the clock, encode each block with Opus and hand the packet to the sink, stamped with
// the instant of the block's first frame. Everything here belongs to the thread that runs it; the
// exclusion set is reached only through its copier.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "capture/audio/audio_backend.h"
#include "capture/audio/audio_mix.h"
#include "capture/audio/audio_types.h"
#include "capture/audio/opus_block_encoder.h"
#include "capture/media_types.h"

namespace kilu::capture::audio {

// Receives each encoded packet; must not block (the broadcast's sink try-sends into its queue and
// drops the packet when the queue is full or closed).
using PacketSink = std::function<void(MediaPacket)>;

using AudioSessions = std::map<std::uint32_t, std::unique_ptr<AudioCaptureSession>>;

// Tells the page something about the audio that does not end it; must not block.
using AudioNotice = std::function<void(const std::string&)>;

// Drains up to 32 packets of every session into the ring; a session whose root exited or whose
// capture call failed is closed and removed.
void pump_audio_sessions(AudioSessions& sessions, AudioMixBuffer& ring);

class AudioLoop {
 public:
  // A rebuild of the targets happens at least every 350 ms.
  static constexpr std::uint64_t kRebuildFrames = kAudioRate * 350 / 1000;

  // Sets up the ring and the encoder; fails with the encoder's text. `notice` hears, once per
  // loop, "Muitos aplicativos de áudio abertos" when more trees play than are captured (the first
  // kMaxAudioTargets go on).
  static Result<std::unique_ptr<AudioLoop>> create(AudioScope scope, AudioBackend& backend,
                                                   ProcessSource& processes, ExclusionCopier exclusions,
                                                   PacketSink sink, AudioNotice notice = {});

  // One cycle: copy the exclusions, rebuild when due, pump, make and send the blocks that are due,
  // then wait for data or at most 20 ms. A failure ends the audio for the broadcast.
  Status cycle();

  // For tests.
  std::set<std::uint32_t> session_ids() const;
  const AudioMixBuffer& ring() const { return *ring_; }

 private:
  AudioLoop(AudioScope scope, AudioBackend& backend, ProcessSource& processes, ExclusionCopier exclusions,
            PacketSink sink, AudioNotice notice, OpusBlockEncoder encoder);
  Status rebuild(const ExclusionSet& copy);
  Status check_sessions_for_block();
  Status send_block();
  std::uint64_t ring_start(std::uint64_t now) const { return now >= 1920 ? now - 1920 : 0; }

  AudioScope scope_;
  AudioBackend& backend_;
  ProcessSource& processes_;
  ExclusionCopier exclusions_;
  PacketSink sink_;
  AudioNotice notice_;
  bool told_too_many_ = false;
  OpusBlockEncoder encoder_;
  std::unique_ptr<AudioMixBuffer> ring_;
  AudioSessions sessions_;
  std::optional<ExclusionSet> previous_;
  std::optional<std::uint64_t> last_rebuild_;
};

}  // namespace kilu::capture::audio
