// The loop of one X11 capture thread: its own connection, the followed source (monitor or
// window), Damage so that a still screen costs nothing, the pointer watch when the cursor is drawn
// in, and the frame sink. Everything here lives and dies on that thread.
#pragma once

#include <xcb/damage.h>

#include <atomic>
#include <memory>

#include "base/result.h"
#include "capture/capturer.h"
#include "capture/x11/connection.h"
#include "capture/x11/cursor.h"
#include "capture/x11/shm_image.h"
#include "capture/x11/source_tracker.h"

namespace kilu::capture::x11 {

class CaptureLoop {
 public:
  // `stop_fd` becomes readable when the thread is asked to stop from outside; `minimised` is the
  // capturer's view of the window target's state.
  CaptureLoop(CaptureTarget target, CaptureSettings settings, int stop_fd, std::atomic<bool>& minimised)
      : target_(target), settings_(settings), stop_fd_(stop_fd), minimised_(minimised) {}
  CaptureLoop(const CaptureLoop&) = delete;
  CaptureLoop& operator=(const CaptureLoop&) = delete;
  // The sink goes first, then the X resources.
  ~CaptureLoop();

  // Connects, checks the settings against the server and follows the target; a failure is the
  // sentence of why the capture cannot start.
  Status set_up(std::unique_ptr<FrameSink> sink);
  // Captures until the stop, the target's end or an error; returns what ended it.
  Status run();

 private:
  Status check_pixel_format() const;
  // Handles one event; true when the target is gone.
  bool handle_event(const xcb_generic_event_t* event, bool& dirty);
  // Reads the current frame and hands it to the sink; none when the pixels could not be had.
  std::optional<Status> grab_and_deliver(const Admission& admission);
  // Hands an error of the platform's side to the sink (which records it) and returns it.
  Error fail(Error error);

  CaptureTarget target_;
  CaptureSettings settings_;
  int stop_fd_;
  std::atomic<bool>& minimised_;
  Connection conn_;
  std::unique_ptr<ImageReader> reader_;
  std::unique_ptr<SourceTracker> source_;
  std::unique_ptr<PointerWatch> pointer_;  // set when the cursor is drawn in
  xcb_damage_damage_t damage_ = 0;
  std::uint8_t damage_event_ = 0;
  std::unique_ptr<FrameSink> sink_;
};

}  // namespace kilu::capture::x11
