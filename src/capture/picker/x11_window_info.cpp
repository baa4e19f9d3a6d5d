#include "capture/picker/x11_window_info.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "capture/picker/png_data_url.h"
#include "capture/picker/window_icon.h"

namespace kilu::capture {

namespace {

// The largest _NET_WM_ICON read, in 32-bit values (a few large icons fit).
constexpr std::uint32_t kMaxIconValues = 1u << 20;
constexpr std::uint32_t kMaxListValues = 1u << 16;

struct FreeDelete {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDelete>;

class Connection {
 public:
  Connection() : c_(xcb_connect(nullptr, nullptr)) {}
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  xcb_atom_t atom(std::string_view name) const {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // The 32-bit values of a property of the given type, at most `limit` of them.
  std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property,
                                                      xcb_atom_t type, std::uint32_t limit) const {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, property, type, 0, limit), nullptr));
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return std::vector<std::uint32_t>(values, values + count);
  }

 private:
  xcb_connection_t* c_;
};

std::optional<std::uint32_t> window_pid(const Connection& x, xcb_window_t window, xcb_atom_t pid_atom) {
  auto values = x.cardinals(window, pid_atom, XCB_ATOM_CARDINAL, 1);
  if (!values || values->empty() || (*values)[0] == 0) return std::nullopt;
  return (*values)[0];
}

// Utility, toolbar, menu, dock and other helper windows are not applications.
bool application_window(const Connection& x, xcb_window_t window) {
  auto types = x.cardinals(window, x.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32);
  if (!types || types->empty()) return true;
  const xcb_atom_t normal = x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
  const xcb_atom_t dialog = x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
  return (*types)[0] == normal || (*types)[0] == dialog;
}

std::vector<xcb_window_t> shown_top_level_windows(const Connection& x) {
  std::vector<xcb_window_t> windows;
  if (auto clients = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, kMaxListValues)) {
    const xcb_atom_t state = x.atom("_NET_WM_STATE");
    const xcb_atom_t hidden = x.atom("_NET_WM_STATE_HIDDEN");
    for (auto window : *clients) {
      auto states = x.cardinals(window, state, XCB_ATOM_ATOM, 64);
      bool is_hidden = false;
      for (auto s : states.value_or(std::vector<std::uint32_t>{})) is_hidden = is_hidden || s == hidden;
      if (!is_hidden) windows.push_back(window);
    }
    return windows;
  }
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
  if (!tree) return windows;
  const auto* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), children[i]), nullptr));
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect) {
      windows.push_back(children[i]);
    }
  }
  return windows;
}

}  // namespace

std::vector<std::uint32_t> x11_top_level_window_pids() {
  Connection x;
  if (!x.ok()) return {};
  const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
  std::set<std::uint32_t> pids;
  for (auto window : shown_top_level_windows(x)) {
    if (!application_window(x, window)) continue;
    if (auto pid = window_pid(x, window, pid_atom)) pids.insert(*pid);
  }
  return {pids.begin(), pids.end()};
}

std::optional<std::uint32_t> x11_window_pid(std::uint32_t window) {
  Connection x;
  if (!x.ok()) return std::nullopt;
  return window_pid(x, window, x.atom("_NET_WM_PID"));
}

std::optional<std::string> x11_window_icon(std::uint32_t window) {
  Connection x;
  if (!x.ok()) return std::nullopt;
  auto values = x.cardinals(window, x.atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, kMaxIconValues);
  if (!values) return std::nullopt;
  auto rgba = icon_rgba_from_net_wm_icon(*values);
  if (!rgba) return std::nullopt;
  return encode_png(kIconSize, kIconSize, *rgba);
}

}  // namespace kilu::capture
