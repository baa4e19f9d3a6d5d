// The encoder thread "kilu-encode": takes the newest frame from the FrameSlot, encodes it once per
// wanted codec, repeats a still frame (at the frame rate, then twice a second), forces keyframes
// on request as its KeyframeSpacing allows and try-sends each access unit into the video queue,
// stamped with its own picture's instant and the encoder's own keyframe mark. The Broadcast starts
// and joins it; EncodePipeline is its state, touched by no other thread.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "capture/broadcast_state.h"
#include "capture/frame_converter.h"
#include "capture/frame_slot.h"
#include "capture/keyframe_spacing.h"
#include "capture/video_encoder.h"

namespace kilu::capture {

inline constexpr std::chrono::milliseconds kSlowRepeat{500};
inline constexpr std::uint8_t kFastRepeats = 24;

// A picture given to an encoder whose unit has not come out yet.
struct PendingPicture {
  std::int64_t media_time_us = 0;
  Instant timestamp{};
  Duration duration{0};
};
// Pictures an encoder may hold back before the oldest are forgotten.
inline constexpr std::size_t kMaxPendingPictures = 16;

// The encoder thread's state: what it was given at its start, and its encoders and timing.
struct EncodePipeline {
  BroadcastState* state = nullptr;  // the broadcast's; outlives the thread
  std::shared_ptr<FrameSlot> frame_slot;
  // Whether the captured window is minimised (the capturer tracks it); unset for a monitor.
  std::function<bool()> source_minimised;
  VideoEncoderOpener open_encoder;
  bool media_diagnostics = false;  // encoder errors name the size (the program's --media-diagnostics)

  std::array<std::unique_ptr<VideoEncoder>, 2> encoders;  // index = CodecKind
  std::array<std::deque<PendingPicture>, 2> pending;      // per encoder, oldest first
  Instant media_origin{};
  std::optional<Instant> last_timestamp;
  std::optional<std::int64_t> last_media_time_us;
  KeyframeSpacing keyframe_spacing;                  // since the last forced keyframe
  std::shared_ptr<FrameConverter> format_converter;  // for encoders that take another format
  std::optional<EncoderConfig> encoder_config;
};

// Some codec is wanted and the source is a monitor or a window that is not minimised.
bool should_encode(const EncodePipeline& pipeline);

// The repeat schedule of a still frame.
struct RepeatState {
  std::optional<Instant> deadline;
  Duration interval{0};
  std::uint8_t repeats_left = 0;
};

// How long the thread may wait for a new frame before it has something to do.
Duration encoder_wait_limit(const RepeatState& repeat, bool have_last_frame, bool wanted, KeyframeAsks asks,
                            const KeyframeSpacing& spacing, Instant now);

enum class PassKind { none, new_frame, repeat, keyframe };

// Decides what this pass encodes; a repeat moves the schedule on.
PassKind plan_pass(RepeatState& repeat, bool new_frame, bool keyframe_due, Instant now);

// After a new frame or a keyframe pass: 24 repeats at the frame interval start again.
void restart_repeats(RepeatState& repeat, std::uint32_t fps, Instant now);

// Encodes `frame` for every wanted codec, stamped `timestamp`.
Status encode_frame(EncodePipeline& pipeline, const VideoOptions& options, const SlotFrame& frame,
                    Instant timestamp);

// The thread body; returns when the broadcast ended or an encoder failed (then the broadcast is
// failed with its sentence). Closes the video queue on the way out.
void encoder_thread_main(EncodePipeline pipeline);

// The codecs an encoder opens for on this machine: tries (320 x 180, 60 fps, 1 Mbit/s) per kind.
// Whether a software encoder then keeps a session's frame rate depends on its size and on how busy
// the machine is while it runs, so it is not judged here; the statistics report the rate reached.
std::vector<CodecKind> probe_encoders(const VideoEncoderOpener& open);

// The process-wide probe with the real encoders; the first call runs it, later calls (and
// concurrent first callers, who wait) get the stored list.
std::vector<CodecKind> native_codecs();

}  // namespace kilu::capture
