/*
 * Looks up the process id that a window's _NET_WM_PID property names, over a connection to the
 * default display that is opened for this call and closed when it returns.
 */
#include "capture/x11/window_owner.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace kilu::capture {
namespace {

struct FreeDelete {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDelete>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

}  // namespace

std::optional<std::uint32_t> x11_window_pid(std::uint32_t window) {
  const std::unique_ptr<xcb_connection_t, Disconnect> c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get()) != 0) return std::nullopt;
  constexpr std::string_view kPid = "_NET_WM_PID";
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c.get(), xcb_intern_atom(c.get(), 1, static_cast<std::uint16_t>(kPid.size()), kPid.data()), nullptr));
  // only_if_exists is set, so an atom no client has interned comes back as NONE, and then no
  // window can carry the property.
  if (!atom || atom->atom == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c.get(), xcb_get_property(c.get(), 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // Only a 32-bit CARDINAL of at least one word is taken; any other type, format or an empty value
  // gives nothing.
  if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
      xcb_get_property_value_length(reply.get()) < 4) {
    return std::nullopt;
  }
  const std::uint32_t pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  if (pid == 0) return std::nullopt;
  return pid;
}

}  // namespace kilu::capture
