// Application audio over the PulseAudio client API (PipeWire serves it too). Each connection runs
// its own non-threaded main loop on the thread that made it, so everything here is used by one
// thread only. A process tree is captured by one record stream per playback stream (sink input)
// of the tree, on its sink's monitor, restricted to that stream with pa_stream_set_monitor_stream.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "base/result.h"
#include "capture/audio/audio_backend.h"

namespace kilu::capture::audio {

// Connects to the sound server and pairs it with the /proc process source, for an audio thread.
Result<AudioPlatform> open_pulse_audio_platform();

// The processes that own an uncorked playback stream, through a short connection of its own.
Result<std::set<std::uint32_t>> list_audio_session_pids();

// The audio clock: CLOCK_MONOTONIC in 48 kHz frames.
std::uint64_t monotonic_audio_frames();

}  // namespace kilu::capture::audio
