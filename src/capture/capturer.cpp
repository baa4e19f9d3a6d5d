/*
 * Holds the capture rules that no platform touches: the test of whether a window frame is usable,
 * the broadcast and thumbnail settings, and grab_frame. grab_frame takes one still image by
 * starting a capture whose sink copies the first usable frame into a shared reply. It waits for
 * that reply up to a time limit and then stops the capture.
 */
#include "capture/capturer.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "capture/sentences.h"

namespace kilu::capture {
namespace {

// The sum is done in 64 bits and capped at the 32-bit maximum, so a side near the limit gains its
// 16 pixels of slack without wrapping.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// The one value a grab waits for, shared by the waiting thread and the capture thread.
struct GrabReply {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<CapturedImage> image;
};

// Keeps a copy of the first usable frame, then asks for the capture to stop.
class FirstFrameSink final : public FrameSink {
 public:
  explicit FirstFrameSink(std::shared_ptr<GrabReply> reply) : reply_(std::move(reply)) {}

  // Once one frame has been copied, every later frame asks the capture to stop; only window frames
  // are checked for usability.
  Admission admit(const FrameMeta& meta) override {
    if (replied_) return {FrameAction::stop, {}};
    if (meta.window && !window_frame_usable(*meta.window, meta.width, meta.height)) return {};
    return {FrameAction::grab, Clock::now()};
  }
  Status deliver(const Admission&, DesktopFrame& frame) override {
    CapturedImage image;
    image.width = frame.width;
    image.height = frame.height;
    // The copy goes row by row because stride may be larger than width*4, and the result is packed
    // at 4 bytes per pixel.
    image.bgra.resize(std::size_t(frame.width) * 4 * frame.height);
    for (std::uint32_t row = 0; row < frame.height; ++row) {
      const std::uint8_t* src = frame.data + std::size_t(row) * frame.stride;
      std::copy(src, src + std::size_t(frame.width) * 4,
                image.bgra.begin() + std::size_t(row) * frame.width * 4);
    }
    {
      std::lock_guard lock(reply_->mutex);
      reply_->image = std::move(image);
    }
    // The notify comes after the lock is released, and the waiter's predicate checks the image
    // under that lock.
    reply_->ready.notify_all();
    replied_ = true;
    return ok_status();
  }
  void on_closed() override {}
  void on_failed(const Error&) override {}

 private:
  std::shared_ptr<GrabReply> reply_;
  bool replied_ = false;
};

}  // namespace

bool window_frame_usable(const WindowMetrics& w, std::uint32_t frame_width, std::uint32_t frame_height) {
  // A frame may be up to 16 pixels smaller than the client area on each side. Example: a 1920x1080
  // client accepts a 1904x1064 frame but not a 1903-wide one.
  return w.client_known && !w.minimised && w.client_width > 0 && w.client_height > 0 && frame_width > 0 &&
         frame_height > 0 && saturating_add(frame_width, 16) >= w.client_width &&
         saturating_add(frame_height, 16) >= w.client_height;
}

FrameView DesktopFrame::view() const {
  FrameView v;
  v.format = PixelFormat::bgra;
  v.width = width;
  v.height = height;
  v.planes[0] = data;
  v.strides[0] = stride;
  return v;
}

CaptureSettings CaptureSettings::broadcast(bool borderless) {
  CaptureSettings s;
  s.cursor = true;
  // Without borderless support the border keeps its default.
  if (borderless) s.border = false;
  s.secondary_windows = false;
  return s;
}

CaptureSettings CaptureSettings::thumbnail() {
  CaptureSettings s;
  s.cursor = false;
  s.border = false;
  return s;
}

Result<CapturedImage> grab_frame(CaptureBackend& backend, CaptureTarget target,
                                 const CaptureSettings& settings, Duration limit) {
  auto reply = std::make_shared<GrabReply>();
  auto capturer = backend.start(target, settings, std::make_unique<FirstFrameSink>(reply));
  if (!capturer) return capturer.error();
  std::optional<CapturedImage> image;
  {
    std::unique_lock lock(reply->mutex);
    // The wait returns when the image arrives or the limit passes, and the image is taken while
    // the lock is held.
    reply->ready.wait_for(lock, limit, [&] { return reply->image.has_value(); });
    image = std::move(reply->image);
  }
  (void)(*capturer)->stop();
  // No usable frame within the limit is reported as the capture-unavailable sentence.
  if (!image) return Error(sentences::kCaptureUnavailable);
  return std::move(*image);
}

}  // namespace kilu::capture
