// CaptureHandler: the program's side of a capture thread. For every frame the platform wrapper
// offers it decides first, before any pixels are read, whether the frame is wanted (end flag,
// window checks, frame pacing); for a wanted frame it scales and converts the picture into a free
// converter of its pool and leaves it in the FrameSlot for the encoder thread, which it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"
#include "capture/broadcast_cells.h"
#include "capture/frame_converter.h"
#include "capture/frame_slot.h"
#include "capture/media_types.h"
#include "capture/video_encoder.h"

namespace kilu::capture {

// What the wrapper knows of a window target when it offers a frame.
struct WindowMetrics {
  bool client_known = true;  // false when the window's size could not be read
  std::uint32_t client_width = 0;
  std::uint32_t client_height = 0;
  bool minimised = false;
};

// A frame offered before it is read: its size, its capture time on the monotonic clock and,
// for a window, the window's state.
struct FrameMeta {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Duration capture_time{};
  std::optional<WindowMetrics> window;
};

enum class FrameAction {
  stop,       // the broadcast is over: the wrapper stops the capture thread
  drop,       // not wanted (window checks)
  paced_out,  // earlier than the frame rate allows: offer it again at next_due()
  grab,       // read the pixels and call deliver()
};

struct Admission {
  FrameAction action = FrameAction::drop;
  Instant captured_at{};
  VideoOptions options{};
};

// The handler interface the capture wrapper drives, one call at a time on its thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Admission admit(const FrameMeta& meta) = 0;
  // `picture` is BGRA of the size admitted. An error ends the capture thread.
  virtual Status deliver(const Admission& admission, const FrameView& picture) = 0;
  virtual void on_closed() = 0;
  // When a frame that was paced out would pass.
  virtual std::optional<Instant> next_due() const { return std::nullopt; }
};

// ---- the rules, free of any platform ----

struct OutputSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const OutputSize&) const = default;
};

// Height-driven, never enlarged, even sizes, at least 2 x 2.
OutputSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t resolution);

// A window frame is used only when the window has a size, is not minimised, and the frame is at
// most 16 pixels smaller than the window's client area in each direction.
bool window_frame_usable(const WindowMetrics& window, std::uint32_t frame_width, std::uint32_t frame_height);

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

struct CaptureHandlerInputs {
  bool is_window = false;
  std::uint32_t capture_source = 0;  // X window id, or the monitor's id
  std::shared_ptr<BroadcastCells> cells;
  // The pixel format of the frames handed to the encoder.
  PixelFormat output_format = PixelFormat::i420;
};

// What the wrapper adds for the handler: the window's minimised state as it tracks it.
struct CaptureEnvironment {
  std::shared_ptr<const std::atomic<bool>> source_minimised;
};

inline constexpr std::size_t kConverterPoolSize = 3;

class CaptureHandler final : public FrameSink {
 public:
  // Links the keyframe signal to a new FrameSlot and, given an opener, starts the encoder thread
  // "kilu-encode" on it.
  static Result<std::unique_ptr<CaptureHandler>> create(CaptureHandlerInputs inputs,
                                                        CaptureEnvironment environment,
                                                        VideoEncoderOpener open_encoder);
  // Ends the broadcast (the capture thread is gone) and joins the encoder thread.
  ~CaptureHandler() override;

  Admission admit(const FrameMeta& meta) override;
  Status deliver(const Admission& admission, const FrameView& picture) override;
  void on_closed() override;
  std::optional<Instant> next_due() const override;

  const std::shared_ptr<FrameSlot>& frame_slot() const { return frame_slot_; }
  const std::vector<std::shared_ptr<FrameConverter>>& converters() const { return converters_; }

 private:
  CaptureHandler() = default;
  Error fail(Error error);

  CaptureHandlerInputs inputs_;
  std::optional<std::pair<Duration, Instant>> time_base_;
  PaceState pace_;
  std::vector<std::shared_ptr<FrameConverter>> converters_;
  std::shared_ptr<FrameSlot> frame_slot_;
  std::thread encoder_thread_;
};

}  // namespace kilu::capture
