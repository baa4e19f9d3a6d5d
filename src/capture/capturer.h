// The capturer: what the program asks of a platform's screen and window capture, free of any
// platform. A platform implements CaptureBackend (X11: capture/x11/); the portable code owns these
// types, and its tests drive them through fakes.
//
// Who owns what:
// - A FrameSink is handed to CaptureBackend::start and from then on belongs to the capture thread,
//   which calls it one call at a time and destroys it when the thread ends.
// - A DesktopFrame's pixels belong to the capturer and are valid only during FrameSink::deliver;
//   a sink may draw into them (the cursor composer does) and must copy what it keeps.
// - A Capturer is owned by whoever started it; dropping it stops and joins its thread.
//
// What a result means: a failed start says why the capture could not begin (nothing runs then);
// Capturer::stop answers what ended the thread (an error of the sink or of the platform, or
// success for a stop from outside, a closed target or a sink that asked to stop). Errors that end
// a running capture are also handed to the sink (FrameSink::on_failed) as they happen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "capture/frame_view.h"
#include "capture/media_types.h"

namespace kilu::capture {

struct CaptureTarget {
  bool is_window = false;
  std::uint32_t id = 0;  // a window id, or a monitor id (X11: the window, or the monitor's name atom)
};

// A rectangle on the screen, in the coordinates of the whole desktop.
struct ScreenRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct MonitorSource {
  std::uint32_t id = 0;
  std::string name;
  ScreenRect rect;
  bool primary = false;
};

// A top-level application window, as a user would pick it.
struct WindowSource {
  std::uint32_t id = 0;
  std::string title;  // UTF-8; empty when the window has none
  ScreenRect rect;    // the window's own area, without the window manager's frame
};

// The session settings; an unset value keeps the platform's default. A value set explicitly that
// the platform cannot honour fails the start.
struct CaptureSettings {
  std::optional<bool> cursor;
  std::optional<bool> border;
  std::optional<bool> secondary_windows;

  // Broadcasts: cursor in, no border (when the border may be left out), secondary windows out.
  static CaptureSettings broadcast(bool borderless);
  // Thumbnails: cursor out, no border.
  static CaptureSettings thumbnail();
};

// What the capturer knows of a window target when it offers a frame.
struct WindowMetrics {
  bool client_known = true;  // false when the window's size could not be read
  std::uint32_t client_width = 0;
  std::uint32_t client_height = 0;
  bool minimised = false;
};

// A window frame is used only when the window has a size, is not minimised, and the frame is at
// most 16 pixels smaller than the window's client area in each direction.
bool window_frame_usable(const WindowMetrics& window, std::uint32_t frame_width, std::uint32_t frame_height);

// A frame offered before it is read: its size, its capture time on the monotonic clock and, for
// a window, the window's state.
struct FrameMeta {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Duration capture_time{};
  std::optional<WindowMetrics> window;
};

enum class FrameAction {
  stop,       // the sink wants no more frames: the capturer ends its thread
  drop,       // not wanted now; offered again when the source changes
  paced_out,  // earlier than the sink's frame rate allows: offer it again at next_due()
  grab,       // read the pixels and call deliver()
};

struct Admission {
  FrameAction action = FrameAction::drop;
  Instant captured_at{};  // the frame's capture instant on the monotonic clock
};

// A captured BGRA picture as the capturer hands it to its sink.
struct DesktopFrame {
  std::uint32_t width = 0, height = 0;
  int stride = 0;                  // bytes per row
  std::uint8_t* data = nullptr;    // the capturer's buffer; valid during deliver() only
  std::int32_t left = 0, top = 0;  // where the picture's top-left pixel is on the screen

  FrameView view() const;
};

// The receiving end of a capture thread. Every call comes from that thread, one at a time.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Decides, before any pixels are read, whether the frame is wanted.
  virtual Admission admit(const FrameMeta& meta) = 0;
  // The pixels of a frame admitted with `grab`. An error ends the capture thread; the sink has
  // recorded it already.
  virtual Status deliver(const Admission& admission, DesktopFrame& frame) = 0;
  // The target went away (a closed window, a removed monitor).
  virtual void on_closed() = 0;
  // The capture failed on the platform's side (a lost connection, say) and ends with `error`.
  virtual void on_failed(const Error& error) = 0;
  // When a frame that was paced out would pass.
  virtual std::optional<Instant> next_due() const { return std::nullopt; }
};

// One running capture: a thread of the platform's own that offers frames to its sink.
class Capturer {
 public:
  virtual ~Capturer() = default;  // stops and joins the thread
  // Asks the thread to end and waits for it; returns what ended it. Idempotent.
  virtual Status stop() = 0;
  // The thread ended by itself (the target closed, the sink asked to stop or failed).
  virtual bool finished() const = 0;
  // The window target is minimised or not shown, as the capture thread tracks it. Any thread.
  virtual bool minimised() const = 0;
};

// The platform's capture: source lists and running captures. Every method may be called from any
// thread; each call uses its own connection to the platform and may block briefly.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Whether captures may run without a border drawn round the captured item.
  virtual bool probe_borderless_capture() = 0;
  virtual Result<std::vector<MonitorSource>> list_monitors() = 0;
  // Top-level application windows that are shown and may be captured, topmost last.
  virtual Result<std::vector<WindowSource>> list_windows() = 0;
  // Starts a capture thread for `target` that offers frames to `sink`, and waits until it
  // captures or says why it cannot.
  virtual Result<std::unique_ptr<Capturer>> start(CaptureTarget target, const CaptureSettings& settings,
                                                  std::unique_ptr<FrameSink> sink) = 0;
};

// One captured picture kept by value: BGRA rows of width * 4 bytes.
struct CapturedImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

// A one-frame grab (thumbnails): starts a capture of `target`, keeps its first usable frame and
// stops. Fails with the start's sentence, or "Captura indisponível" when no usable frame came
// within `limit` (a minimised window gives none).
Result<CapturedImage> grab_frame(CaptureBackend& backend, CaptureTarget target,
                                 const CaptureSettings& settings, Duration limit);

}  // namespace kilu::capture
