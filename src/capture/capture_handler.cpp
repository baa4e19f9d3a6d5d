#include "capture/capture_handler.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "capture/encode_pipeline.h"

namespace kilu::capture {
namespace {

constexpr auto kEarlyTolerance = std::chrono::microseconds(500);

std::uint32_t scale_side(std::uint32_t side, double s) {
  double v = std::floor(static_cast<double>(side) * s);
  v = std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  auto n = static_cast<std::uint32_t>(v) & ~1u;
  return n < 3 ? 2 : n;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace

OutputSize scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t resolution) {
  const double s = std::min(static_cast<double>(resolution) / std::max<double>(height, 1), 1.0);
  return {scale_side(width, s), scale_side(height, s)};
}

bool window_frame_usable(const WindowMetrics& w, std::uint32_t frame_width, std::uint32_t frame_height) {
  return w.client_known && !w.minimised && w.client_width > 0 && w.client_height > 0 && frame_width > 0 &&
         frame_height > 0 && saturating_add(frame_width, 16) >= w.client_width &&
         saturating_add(frame_height, 16) >= w.client_height;
}

Duration frame_interval(std::uint32_t fps) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(fps, 1)));
}

bool pace_frame(PaceState& state, Instant captured_at, std::uint32_t fps) {
  const Duration interval = frame_interval(fps);
  Instant next;
  if (fps == state.fps && state.deadline) {
    if (captured_at + kEarlyTolerance < *state.deadline) return false;
    next = *state.deadline + interval;
  } else {
    state.fps = fps;
    next = captured_at + interval;
  }
  if (next <= captured_at) next = captured_at + interval;
  state.deadline = next;
  return true;
}

Result<std::unique_ptr<CaptureHandler>> CaptureHandler::create(CaptureHandlerInputs inputs,
                                                               CaptureEnvironment environment,
                                                               VideoEncoderOpener open_encoder) {
  std::unique_ptr<CaptureHandler> handler(new CaptureHandler());
  handler->frame_slot_ = std::make_shared<FrameSlot>();
  inputs.cells->keyframe.link(handler->frame_slot_);

  if (open_encoder) {
    EncodePipeline pipeline;
    pipeline.is_window = inputs.is_window;
    pipeline.source_minimised = environment.source_minimised;
    pipeline.cells = inputs.cells;
    pipeline.frame_slot = handler->frame_slot_;
    pipeline.open_encoder = std::move(open_encoder);
    pipeline.media_diagnostics = process_has_argument("--media-diagnostics");
    pipeline.media_origin = Clock::now();
    try {
      handler->encoder_thread_ =
          std::thread([p = std::move(pipeline)]() mutable { encoder_thread_main(std::move(p)); });
    } catch (const std::system_error& e) {
      return Error(e.what());
    }
    pthread_setname_np(handler->encoder_thread_.native_handle(), "kilu-encode");
  }
  handler->inputs_ = std::move(inputs);
  return handler;
}

CaptureHandler::~CaptureHandler() {
  if (encoder_thread_.joinable()) {
    // The capture thread is ending, so is the broadcast: wake the encoder and wait for it.
    inputs_.cells->end_flag.store(true);
    { std::lock_guard lock(frame_slot_->mutex); }
    frame_slot_->frame_ready.notify_all();
    encoder_thread_.join();
  }
}

Error CaptureHandler::fail(Error error) {
  inputs_.cells->fail(error.message);
  return error;
}

Admission CaptureHandler::admit(const FrameMeta& meta) {
  Admission a;
  BroadcastCells& cells = *inputs_.cells;
  if (cells.end_flag.load()) {
    a.action = FrameAction::stop;
    return a;
  }
  if (inputs_.is_window) {
    const WindowMetrics window = meta.window.value_or(WindowMetrics{.client_known = false});
    if (!window_frame_usable(window, meta.width, meta.height)) return a;
  }
  a.options = cells.session_options.get();
  const Instant now = Clock::now();
  const Duration capture_time = std::max(meta.capture_time, Duration::zero());
  if (!time_base_) time_base_.emplace(capture_time, now);
  a.captured_at = time_base_->second + std::max(capture_time - time_base_->first, Duration::zero());
  if (!pace_frame(pace_, a.captured_at, a.options.fps)) {
    a.action = FrameAction::paced_out;
    return a;
  }
  cells.captured_frames.fetch_add(1);
  a.action = FrameAction::grab;
  return a;
}

std::optional<Instant> CaptureHandler::next_due() const {
  if (!pace_.deadline) return std::nullopt;
  return *pace_.deadline - kEarlyTolerance;
}

Status CaptureHandler::deliver(const Admission& admission, const FrameView& picture) {
  const OutputSize out = scaled_size(picture.width, picture.height, admission.options.resolution);
  const auto geometry_differs = [&](const FrameConverter& c) {
    return c.input_width() != picture.width || c.input_height() != picture.height ||
           c.output_width() != out.width || c.output_height() != out.height;
  };
  if (converters_.empty() || geometry_differs(*converters_.front())) {
    std::vector<std::shared_ptr<FrameConverter>> pool;
    for (std::size_t i = 0; i < kConverterPoolSize; ++i) {
      auto converter = new_frame_converter(picture.width, picture.height, out.width, out.height,
                                           admission.options.fps, inputs_.output_format);
      if (!converter) return fail(converter.error());
      pool.push_back(std::move(converter).value());
    }
    converters_ = std::move(pool);
    raise_signal(inputs_.cells->keyframe);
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
  inputs_.cells->end_flag.store(true);
}

}  // namespace kilu::capture
