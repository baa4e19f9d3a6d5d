// The X connection of one capture thread (or of one listing call): connect, the screen, the
// extensions asked of the server, atoms, and replies freed by RAII. XCB is thread-safe, but each
// capture keeps a connection of its own so that its events are its own.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "capture/sentences.h"

namespace kilu::capture::x11 {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// A reply or an event from XCB, which the caller frees.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

inline const Error kXUnavailable{sentences::kXServerUnavailable};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects to $DISPLAY, retrying a refused connection briefly; fails with "Servidor X
  // indisponível".
  Status open();

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  bool failed() const { return xcb_connection_has_error(c_) != 0; }

  // The extension's data when the server has it, else null.
  const xcb_query_extension_reply_t* extension(xcb_extension_t* ext) const;
  // XCB_ATOM_NONE when the atom cannot be had.
  xcb_atom_t intern(std::string_view name) const;
  // Waits until the server has handled every request so far.
  void sync() const;

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace kilu::capture::x11
