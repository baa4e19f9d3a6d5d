// CaptureHandler: the program's frame sink on a broadcast's capture thread. It only converts
// frames: for every frame the capturer offers it decides first, before any pixels are read,
// whether the frame is wanted (end of the broadcast, window checks, frame pacing); a frame whose
// pixels were read is counted, moves the pacing deadline, and is scaled and converted into a free
// converter of its pool and left in the FrameSlot, from which the encoder thread takes it. It
// starts no thread; the Broadcast owns the encoder thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "capture/broadcast_state.h"
#include "capture/capturer.h"
#include "capture/frame_converter.h"
#include "capture/frame_slot.h"
#include "capture/media_types.h"

namespace kilu::capture {

// ---- the rules, free of any platform ----

struct OutputSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const OutputSize&) const = default;
};

// Height-driven, never enlarged, even sizes, at least 2 x 2.
OutputSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t resolution);

struct PaceState {
  std::optional<Instant> deadline;
  std::uint32_t fps = 0;
};

// Whether a frame captured at `captured_at` passes at `fps` (a frame up to 0.5 ms early passes);
// a passing frame moves the deadline on by whole intervals, or restarts it from the frame when
// frames fell behind or the rate changed.
bool pace_frame(PaceState& state, Instant captured_at, std::uint32_t fps);

Duration frame_interval(std::uint32_t fps);

// ---- the handler ----

inline constexpr std::size_t kConverterPoolSize = 3;

class CaptureHandler final : public FrameSink {
 public:
  // `state` outlives the handler (the Broadcast joins the capture thread before it goes).
  CaptureHandler(BroadcastState& state, std::shared_ptr<FrameSlot> frame_slot, bool is_window,
                 PixelFormat output_format = PixelFormat::i420);

  Admission admit(const FrameMeta& meta) override;
  Status deliver(const Admission& admission, DesktopFrame& frame) override;
  void on_closed() override;
  void on_failed(const Error& error) override;
  std::optional<Instant> next_due() const override;

  const std::shared_ptr<FrameSlot>& frame_slot() const { return frame_slot_; }
  const std::vector<std::shared_ptr<FrameConverter>>& converters() const { return converters_; }

 private:
  Error fail(Error error);

  BroadcastState& state_;
  std::shared_ptr<FrameSlot> frame_slot_;
  bool is_window_;
  PixelFormat output_format_;
  VideoOptions admitted_options_;  // the options the last admitted frame was judged by
  std::optional<std::pair<Duration, Instant>> time_base_;
  PaceState pace_;
  std::vector<std::shared_ptr<FrameConverter>> converters_;
};

}  // namespace kilu::capture
