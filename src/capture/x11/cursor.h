// The pointer's cursor on X11: its picture and place through XFixes (the CursorComposer draws it
// in), and the watch that tells the capture loop when the cursor changed or moved, so that a
// still screen with a moving pointer is captured again. Moves arrive as XInput 2 events on the
// root window, so a still pointer costs nothing: raw motion for every move of a pointing device,
// whatever window the pointer is over, and plain motion for moves over windows that leave motion
// to their parents (the way moves made by XTest or a pointer warp, which have no raw event, are
// seen). A server without XInput 2 is asked where the pointer is 20 times a second.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/result.h"
#include "capture/cursor_composer.h"
#include "capture/x11/connection.h"

namespace kilu::capture::x11 {

// The cursor as XFixes gives it, on the capture thread's connection.
class XFixesCursorSource final : public CursorSource {
 public:
  explicit XFixesCursorSource(const Connection& conn) : conn_(conn) {}
  std::optional<CursorImage> current() override;

 private:
  const Connection& conn_;
};

class PointerWatch {
 public:
  // Fails when the server has no XFixes.
  static Result<std::unique_ptr<PointerWatch>> open(const Connection& conn);

  // True when the event says the cursor changed or the pointer moved.
  bool handle_event(const xcb_generic_event_t* event) const;
  // How long the loop may sleep before it must call moved(); none when events alone suffice.
  std::optional<std::chrono::milliseconds> poll_interval() const;
  // Whether the pointer moved since the last call.
  bool moved();

 private:
  explicit PointerWatch(const Connection& conn) : conn_(conn) {}
  const Connection& conn_;
  std::uint8_t cursor_event_ = 0;
  std::uint8_t xinput_opcode_ = 0;  // 0 without XInput 2: the pointer is polled
  std::int32_t x_ = -1, y_ = -1;
};

}  // namespace kilu::capture::x11
