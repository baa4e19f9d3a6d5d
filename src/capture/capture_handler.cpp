/*
 * Decides for each frame whether the capture thread grabs it, and turns grabbed frames into
 * scaled, converted pictures for the encoder thread. admit() works before any pixels are read: it
 * stops on an ended broadcast, skips unusable window frames, maps capture time onto the steady
 * clock and tries the pacing on a copy. deliver() then commits that pacing, counts the frame,
 * rebuilds the converter pool when sizes change and leaves the result in the slot. Failures are
 * stored in the broadcast state, which ends the broadcast.
 */
#include "capture/capture_handler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kilu::capture {
namespace {

constexpr auto kEarlyTolerance = std::chrono::microseconds(500);

// Example: side 1920 at s 0.5 gives 960, and side 1081 at s 1 gives 1080 because the low bit is
// cleared. Side 1 at s 1 gives 0, and side 5 at s 0.5 gives 2; both end as 2.
std::uint32_t scale_side(std::uint32_t side, double s) {
  double v = std::floor(static_cast<double>(side) * s);
  v = std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  auto n = static_cast<std::uint32_t>(v) & ~1u;
  return n < 3 ? 2 : n;
}

}  // namespace

OutputSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t resolution) {
  // s is the wanted height over the real height, capped at 1 so a frame is never enlarged, and a
  // zero height counts as 1. Example: 2560x1440 at 720 gives s 0.5, which is 1280x720.
  const double s = std::min(static_cast<double>(resolution) / std::max<double>(height, 1), 1.0);
  return {scale_side(width, s), scale_side(height, s)};
}

Duration frame_interval(std::uint32_t fps) {
  // A zero rate counts as 1 fps. At 60 fps the interval is about 16.67 ms, truncated to Duration's
  // unit.
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(fps, 1)));
}

bool pace_frame(PaceState& state, Instant captured_at, std::uint32_t fps) {
  const Duration interval = frame_interval(fps);
  Instant next;
  if (fps == state.fps && state.deadline) {
    // A frame more than 0.5 ms before the deadline is paced out and leaves the state untouched.
    if (captured_at + kEarlyTolerance < *state.deadline) return false;
    // The deadline advances from the old deadline, not from the frame, so the rate holds on
    // average. Example: at 60 fps a frame at 16.4 ms passes a 16.67 ms deadline, and the next
    // frame is due at 33.3 ms.
    next = *state.deadline + interval;
  } else {
    state.fps = fps;
    next = captured_at + interval;
  }
  // A frame a whole interval late would leave the new deadline in the past and let a burst of
  // frames through, so the deadline restarts from this frame.
  if (next <= captured_at) next = captured_at + interval;
  state.deadline = next;
  return true;
}

CaptureHandler::CaptureHandler(BroadcastState& state, std::shared_ptr<FrameSlot> frame_slot, bool is_window,
                               PixelFormat output_format)
    : state_(state),
      frame_slot_(std::move(frame_slot)),
      is_window_(is_window),
      output_format_(output_format) {}

Error CaptureHandler::fail(Error error) {
  state_.fail(error.message);
  return error;
}

Admission CaptureHandler::admit(const FrameMeta& meta) {
  Admission a;
  if (state_.ended()) {
    a.action = FrameAction::stop;
    return a;
  }
  if (is_window_) {
    const WindowMetrics window = meta.window.value_or(WindowMetrics{.client_known = false});
    // An unusable window frame returns before the options or the pacing are looked at.
    if (!window_frame_usable(window, meta.width, meta.height)) return a;
  }
  admitted_options_ = state_.options();
  const Instant now = Clock::now();
  const Duration capture_time = std::max(meta.capture_time, Duration::zero());
  // The first frame fixes how capture time maps onto the steady clock. Later frames are placed
  // relative to it and never before it.
  if (!time_base_) time_base_.emplace(capture_time, now);
  a.captured_at = time_base_->second + std::max(capture_time - time_base_->first, Duration::zero());
  // Judged on a copy: the deadline moves, and the frame counts, only once its pixels were read.
  PaceState trial = pace_;
  a.action =
      pace_frame(trial, a.captured_at, admitted_options_.fps) ? FrameAction::grab : FrameAction::paced_out;
  return a;
}

std::optional<Instant> CaptureHandler::next_due() const {
  if (!pace_.deadline) return std::nullopt;
  return *pace_.deadline - kEarlyTolerance;
}

Status CaptureHandler::deliver(const Admission& admission, DesktopFrame& frame) {
  // Commits the pacing that admit judged on a copy, using the same options.
  pace_frame(pace_, admission.captured_at, admitted_options_.fps);
  state_.count_captured_frame();
  const FrameView picture = frame.view();
  const OutputSize out = scaled_size(picture.width, picture.height, admitted_options_.resolution);
  const auto geometry_differs = [&](const FrameConverter& c) {
    return c.input_width() != picture.width || c.input_height() != picture.height ||
           c.output_width() != out.width || c.output_height() != out.height;
  };
  // The whole pool is rebuilt when the input or output size changes, and a keyframe is requested.
  if (converters_.empty() || geometry_differs(*converters_.front())) {
    std::vector<std::shared_ptr<FrameConverter>> pool;
    for (std::size_t i = 0; i < kConverterPoolSize; ++i) {
      auto converter =
          new_frame_converter(picture.width, picture.height, out.width, out.height, output_format_);
      if (!converter) return fail(converter.error());
      pool.push_back(std::move(converter).value());
    }
    converters_ = std::move(pool);
    state_.request_keyframe();
  }

  std::shared_ptr<FrameConverter> free_converter;
  for (const auto& c : converters_) {
    if (c->try_take()) {
      free_converter = c;
      break;
    }
  }
  if (!free_converter) return ok_status();  // all three are held: drop the frame
  FrameLease lease(std::move(free_converter));
  if (Status s = convert_frame(lease.converter(), picture); !s) return fail(s.error());
  frame_slot_->put(SlotFrame{std::move(lease), admission.captured_at});
  return ok_status();
}

void CaptureHandler::on_closed() {
  // A closed target ends the broadcast with no error.
  state_.end();
}

void CaptureHandler::on_failed(const Error& error) {
  state_.fail(error.message);
}

}  // namespace kilu::capture
