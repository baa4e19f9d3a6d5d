/*
 * Reads per-window X11 properties over XCB for the picker and the audio list: the window's pid,
 * its window type, WM_STATE, and _NET_WM_ICON, which becomes a 32 x 32 PNG data URL.
 * x11_picker_windows borrows the connection that listed the windows. The other entry points open a
 * connection of their own for one call and close it on return. Atoms are interned on each call; a
 * failed lookup gives XCB_ATOM_NONE, which makes property reads return nothing.
 */
#include "capture/picker/x11_window_info.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "capture/picker/png_data_url.h"
#include "capture/picker/window_icon.h"
#include "capture/x11/connection.h"
#include "capture/x11/windows.h"

namespace kilu::capture {

namespace {

// The largest _NET_WM_ICON read, in 32-bit values (a few large icons fit).
constexpr std::uint32_t kMaxIconValues = 1u << 20;

// XCB replies are malloc'd and owned by the caller, so Reply releases them with free when it goes
// out of scope.
struct FreeDelete {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDelete>;

// A connection of its own, or one borrowed from its owner.
class Connection {
 public:
  // Connects to the display named by the environment. A failed connect still yields a connection
  // in an error state, so callers check ok() before use.
  Connection() : c_(xcb_connect(nullptr, nullptr)), owned_(true) {}
  explicit Connection(xcb_connection_t* borrowed) : c_(borrowed), owned_(false) {}
  ~Connection() {
    if (owned_) xcb_disconnect(c_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  // With only_if_exists set to 1, a name the server does not know is not created and comes back as
  // XCB_ATOM_NONE; a failed request gives the same.
  xcb_atom_t atom(std::string_view name) const {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The 32-bit values of a property of the given type, at most `limit` of them.
  std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property,
                                                      xcb_atom_t type, std::uint32_t limit) const {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    // Reads from offset 0, at most `limit` 32-bit units, and leaves any remainder unread. An
    // absent property, another type or another format gives nothing.
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, type, 0, limit), nullptr));
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, and with format 32 each value takes 4 of them.
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return std::vector<std::uint32_t>(values, values + count);
  }

 private:
  xcb_connection_t* c_;
  bool owned_;
};

// A missing _NET_WM_PID, or a pid of 0, means no pid.
std::optional<std::uint32_t> window_pid(const Connection& x, xcb_window_t window, xcb_atom_t pid_atom) {
  auto values = x.cardinals(window, pid_atom, XCB_ATOM_CARDINAL, 1);
  if (!values || values->empty() || (*values)[0] == 0) return std::nullopt;
  return (*values)[0];
}

// The atoms of the window-type rule, interned once per connection.
struct TypeAtoms {
  xcb_atom_t type, normal, dialog;
  explicit TypeAtoms(const Connection& x)
      : type(x.atom("_NET_WM_WINDOW_TYPE")),
        normal(x.atom("_NET_WM_WINDOW_TYPE_NORMAL")),
        dialog(x.atom("_NET_WM_WINDOW_TYPE_DIALOG")) {}
};

// A window without _NET_WM_WINDOW_TYPE passes an empty span; application_window_type decides from
// it and the normal and dialog atoms.
bool application_window(const Connection& x, const TypeAtoms& atoms, xcb_window_t window) {
  auto types = x.cardinals(window, atoms.type, XCB_ATOM_ATOM, 32);
  return application_window_type(
      types ? std::span<const std::uint32_t>(*types) : std::span<const std::uint32_t>(), atoms.normal,
      atoms.dialog);
}

// Reads up to kMaxIconValues (1048576 values, 4 MiB) of the icon property and encodes the chosen
// 32 x 32 picture. Nothing comes back when any step fails.
std::optional<std::string> window_icon(const Connection& x, xcb_window_t window, xcb_atom_t icon_atom) {
  auto values = x.cardinals(window, icon_atom, XCB_ATOM_CARDINAL, kMaxIconValues);
  if (!values) return std::nullopt;
  auto rgba = icon_rgba_from_net_wm_icon(*values);
  if (!rgba) return std::nullopt;
  return encode_png(kIconSize, kIconSize, *rgba);
}

}  // namespace

// Lists the windows through x11::list_windows. Its connection is then borrowed, so conn still owns
// it, to filter application windows and to attach each one's pid and icon.
Result<std::vector<PickerWindowInfo>> x11_picker_windows() {
  x11::Connection conn;
  KILU_TRY(conn.open());
  auto windows = x11::list_windows(conn);
  if (!windows) return windows.error();
  const Connection x(conn.get());
  const TypeAtoms types(x);
  const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
  const xcb_atom_t icon_atom = x.atom("_NET_WM_ICON");
  std::vector<PickerWindowInfo> out;
  // The list comes bottom to top; the picker shows the topmost first.
  for (auto it = windows->rbegin(); it != windows->rend(); ++it) {
    if (!application_window(x, types, it->id)) continue;
    // The window record is moved out of the listed vector and is not read again.
    out.push_back({std::move(*it), window_pid(x, it->id, pid_atom), window_icon(x, it->id, icon_atom)});
  }
  return out;
}

std::vector<std::uint32_t> x11_application_window_pids(const std::vector<std::uint32_t>& windows) {
  Connection x;
  // Without a display the result is an empty list, not an error.
  if (!x.ok()) return {};
  const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
  const TypeAtoms types(x);
  // The set drops the duplicate pids of a process with several windows and yields them in
  // ascending order.
  std::set<std::uint32_t> pids;
  for (auto window : windows) {
    if (!application_window(x, types, window)) continue;
    if (auto pid = window_pid(x, window, pid_atom)) pids.insert(*pid);
  }
  return {pids.begin(), pids.end()};
}

bool x11_window_minimised(std::uint32_t window) {
  Connection x;
  // Without a display the window counts as not minimised, so a thumbnail capture is still tried.
  if (!x.ok()) return false;
  const xcb_atom_t wm_state = x.atom("WM_STATE");
  // WM_STATE's type is the WM_STATE atom itself, and its first value is the state.
  auto state = x.cardinals(window, wm_state, wm_state, 2);
  constexpr std::uint32_t kIconic = 3;
  return state && !state->empty() && (*state)[0] == kIconic;
}

// Opens a connection of its own just for this one window's icon.
std::optional<std::string> x11_window_icon(std::uint32_t window) {
  Connection x;
  if (!x.ok()) return std::nullopt;
  return window_icon(x, window, x.atom("_NET_WM_ICON"));
}

}  // namespace kilu::capture
