#include "capture/x11/connection.h"

#include <chrono>
#include <thread>

namespace kilu::capture::x11 {
namespace {

constexpr int kConnectRetries = 4;  // 25 + 50 + 100 + 200 ms at most

}  // namespace

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

Status Connection::open() {
  // An X server may refuse a connection made right after another client left (Xvfb does while it
  // resets); a few quick retries tell that apart from a server that is not there.
  int screen_number = 0;
  auto delay = std::chrono::milliseconds(25);
  for (int attempt = 0;; ++attempt) {
    c_ = xcb_connect(nullptr, &screen_number);
    if (c_ && !xcb_connection_has_error(c_)) break;
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
    if (attempt == kConnectRetries) return kXUnavailable;
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return kXUnavailable;
  screen_ = it.data;
  return ok_status();
}

const xcb_query_extension_reply_t* Connection::extension(xcb_extension_t* ext) const {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, ext);
  return r && r->present ? r : nullptr;
}

xcb_atom_t Connection::intern(std::string_view name) const {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void Connection::sync() const {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace kilu::capture::x11
