#include "capture/x11/cursor.h"

#include <xcb/xfixes.h>

namespace kilu::capture::x11 {

std::optional<CursorImage> XFixesCursorSource::current() {
  xcb_connection_t* c = conn_.get();
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!r) return std::nullopt;
  const std::size_t pixels = std::size_t(r->width) * r->height;
  if (std::size_t(xcb_xfixes_get_cursor_image_cursor_image_length(r.get())) < pixels) return std::nullopt;
  CursorImage image;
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
  if (!xfixes) return Error("Captura do cursor não suportada");
  Reply<xcb_xfixes_query_version_reply_t> v(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  if (!v) return Error("Captura do cursor não suportada");
  std::unique_ptr<PointerWatch> w(new PointerWatch(conn));
  xcb_xfixes_select_cursor_input(c, conn.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  w->cursor_event_ = xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  return w;
}

bool PointerWatch::handle_event(const xcb_generic_event_t* event) const {
  return (event->response_type & 0x7F) == cursor_event_;
}

std::optional<std::chrono::milliseconds> PointerWatch::poll_interval() const {
  return std::chrono::milliseconds(8);  // the pointer moves without damage
}

bool PointerWatch::moved() {
  Reply<xcb_query_pointer_reply_t> p(
      xcb_query_pointer_reply(conn_.get(), xcb_query_pointer(conn_.get(), conn_.root()), nullptr));
  if (!p) return false;
  const bool moved = p->root_x != x_ || p->root_y != y_;
  x_ = p->root_x;
  y_ = p->root_y;
  return moved;
}

}  // namespace kilu::capture::x11
