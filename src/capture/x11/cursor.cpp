/*
 * Reads the cursor through XFixes and watches for changes on the capture connection.
 * PointerWatch::open requires XFixes and asks for cursor-change events on the root. It then tries
 * to select XInput 2 motion there, falling back to polling when that fails. The capture loop
 * passes each event to handle_event(). While xinput_opcode_ is 0, it calls moved() every
 * poll_interval().
 */
#include "capture/x11/cursor.h"

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include "capture/sentences.h"

namespace kilu::capture::x11 {

std::optional<CursorImage> XFixesCursorSource::current() {
  xcb_connection_t* c = conn_.get();
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!r) return std::nullopt;
  const std::size_t pixels = std::size_t(r->width) * r->height;
  // A reply with fewer pixels than width * height is rejected rather than read past its end.
  if (std::size_t(xcb_xfixes_get_cursor_image_cursor_image_length(r.get())) < pixels) return std::nullopt;
  CursorImage image;
  // Places the image by its top-left corner: pointer at (100, 50) with hotspot (4, 2) gives (96,
  // 48).
  image.left = r->x - r->xhot;
  image.top = r->y - r->yhot;
  image.width = r->width;
  image.height = r->height;
  const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  image.argb.assign(data, data + pixels);
  return image;
}

Result<std::unique_ptr<PointerWatch>> PointerWatch::open(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  const auto* xfixes = conn.extension(&xcb_xfixes_id);
  if (!xfixes) return Error(sentences::kCursorUnsupported);
  Reply<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  if (!v) return Error(sentences::kCursorUnsupported);
  std::unique_ptr<PointerWatch> w(new PointerWatch(conn));
  xcb_xfixes_select_cursor_input(c, conn.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  w->cursor_event_ = xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;

  // Raw motion is reported on the root window for every move of a pointing device, whichever
  // window the pointer is over; plain motion reaches the root from windows that do not take it.
  if (const auto* xinput = conn.extension(&xcb_input_id)) {
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr));
    if (version && version->major_version >= 2) {
      // The head's mask length of 1 counts 32-bit words, so the single word of bits must follow
      // the head directly in memory.
      struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION};
      Reply<xcb_generic_error_t> err(
          xcb_request_check(c, xcb_input_xi_select_events_checked(c, conn.root(), 1, &mask.head)));
      // A refused selection leaves xinput_opcode_ at 0, so the pointer is polled instead.
      if (!err) w->xinput_opcode_ = xinput->major_opcode;
    }
  }
  return w;
}

bool PointerWatch::handle_event(const xcb_generic_event_t* event) const {
  const std::uint8_t type = event->response_type & 0x7F;
  if (type == cursor_event_) return true;
  // XInput 2 events arrive as generic events, told apart by the extension's major opcode.
  if (type != XCB_GE_GENERIC || !xinput_opcode_) return false;
  const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  return ge->extension == xinput_opcode_ &&
         (ge->event_type == XCB_INPUT_RAW_MOTION || ge->event_type == XCB_INPUT_MOTION);
}

std::optional<std::chrono::milliseconds> PointerWatch::poll_interval() const {
  if (xinput_opcode_) return std::nullopt;
  return std::chrono::milliseconds(50);
}

bool PointerWatch::moved() {
  Reply<xcb_query_pointer_reply_t> p(
      xcb_query_pointer_reply(conn_.get(), xcb_query_pointer(conn_.get(), conn_.root()), nullptr));
  // A failed query reports no move and keeps the last position.
  if (!p) return false;
  // x_ and y_ start at -1, so the first call reports a move unless the pointer is at (-1, -1).
  const bool moved = p->root_x != x_ || p->root_y != y_;
  x_ = p->root_x;
  y_ = p->root_y;
  return moved;
}

}  // namespace kilu::capture::x11
