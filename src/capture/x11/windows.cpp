/*
 * Lists the windows a window manager manages and tracks one of them for capture through Composite.
 * list_windows walks the root's children bottom to top, looks below each frame for the window
 * carrying WM_STATE, filters by state, map state and the exclusion property, and reads a title and
 * a root-relative rectangle. WindowTracker::open redirects the window, selects structure and
 * property events on it and names its pixmap. handle_event then keeps the size, viewability and
 * minimised flag current, naming a new pixmap whenever the size changes, and frame_area points
 * reads at that pixmap inside the border.
 */
#include "capture/x11/windows.h"

#include <xcb/composite.h>

#include <cstring>
#include <string_view>

#include "capture/sentences.h"

namespace kilu::capture::x11 {
namespace {

// WM_STATE values: 1 is shown normally, 3 minimised (iconic); list_windows skips every other
// value.
constexpr std::uint32_t kWmStateIconic = 3;
constexpr std::uint32_t kWmStateNormal = 1;
constexpr int kFrameDepth = 3;              // window-manager frames looked through
// Property lengths are counted in 32-bit words, so 256 words make 1024 bytes.
constexpr std::uint32_t kTitleWords = 256;  // titles are read up to 1 KiB

// Reads the first 32-bit word of a property of the given type; nothing when the atom is NONE, the
// property is missing, or its format or length does not fit.
std::optional<std::uint32_t> read_cardinal(const Connection& conn, xcb_window_t w, xcb_atom_t atom,
                                           xcb_atom_t type) {
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> p(
      xcb_get_property_reply(conn.get(), xcb_get_property(conn.get(), 0, w, atom, type, 0, 1), nullptr));
  if (!p || p->format != 32 || xcb_get_property_value_length(p.get()) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
}

// A window counts as excluded only when the property holds a nonzero value; 0, a missing property
// or a NONE atom leave it capturable.
bool capture_excluded(const Connection& conn, xcb_window_t w, xcb_atom_t exclusion) {
  const auto value = read_cardinal(conn, w, exclusion, XCB_ATOM_CARDINAL);
  return value && *value != 0;
}

// A text property as read up to kTitleWords; `cut` when the property goes on past that.
struct ReadText {
  std::string text;
  bool cut = false;
};

// Asks for at most kTitleWords words of an 8-bit property of exactly `type`; bytes_after in the
// reply tells whether more followed.
std::optional<ReadText> read_text(const Connection& conn, xcb_window_t w, xcb_atom_t atom, xcb_atom_t type) {
  if (atom == XCB_ATOM_NONE || type == XCB_ATOM_NONE) return std::nullopt;
  Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(
      conn.get(), xcb_get_property(conn.get(), 0, w, atom, type, 0, kTitleWords), nullptr));
  // A property of another type comes back with its real type, so it is rejected here rather than
  // read as an empty title.
  if (!p || p->format != 8 || p->type != type) return std::nullopt;
  return ReadText{std::string(static_cast<const char*>(xcb_get_property_value(p.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(p.get()))),
                  p->bytes_after > 0};
}

// ISO 8859-1, the encoding of WM_NAME's STRING type, as UTF-8.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  // Bytes below 0x80 are copied; each higher byte becomes two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80
  // | 0x29 = 0xA9.
  for (unsigned char ch : text) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// Cuts a UTF-8 text read up to a byte limit back to its last whole character.
std::string whole_characters(std::string text) {
  std::size_t end = text.size();
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  // A text that is empty or made only of continuation bytes leaves start at 0 and is returned
  // unchanged.
  if (start > 0) {
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    // The lead byte says how long its character is; an ASCII byte gives 1, which always fits, so
    // only a cut multi-byte character is dropped. For a text ending 0xE2 0x82, start stops after
    // 0xE2, end - (start - 1) is 2 < 3, and both bytes go.
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (end - (start - 1) < need) text.resize(start - 1);
  }
  return text;
}

// Atoms interned once per listing and shared by every lookup below; one that is NONE makes the
// reads that use it give nothing.
struct Atoms {
  xcb_atom_t wm_state, net_wm_name, utf8_string, exclusion;
};

// The managed window at or below `w` (a window manager's frame holds it), looked for breadth
// first down to kFrameDepth levels.
std::optional<std::pair<xcb_window_t, std::uint32_t>> managed_window(const Connection& conn, xcb_window_t w,
                                                                     const Atoms& atoms) {
  // Level 0 is `w` itself, so a window carrying WM_STATE is found without a tree query; with
  // kFrameDepth 3, its children and grandchildren are searched too. The first window with WM_STATE
  // in breadth-first order wins, and its state comes with it.
  std::vector<xcb_window_t> level{w};
  for (int depth = 0; depth < kFrameDepth && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t candidate : level) {
      if (auto state = read_cardinal(conn, candidate, atoms.wm_state, atoms.wm_state)) {
        return std::pair{candidate, *state};
      }
      Reply<xcb_query_tree_reply_t> tree(
          xcb_query_tree_reply(conn.get(), xcb_query_tree(conn.get(), candidate), nullptr));
      // A window gone meanwhile simply adds no children to the next level.
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
    }
    level = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<WindowSource>> list_windows(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  const Atoms atoms{conn.intern("WM_STATE"), conn.intern("_NET_WM_NAME"), conn.intern("UTF8_STRING"),
                    conn.intern(kCaptureExclusionProperty)};
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
  // Only a failed query of the root's tree fails the whole list; a failure for one window only
  // drops that window.
  if (!tree) return kXUnavailable;
  std::vector<WindowSource> out;
  const xcb_window_t* tops = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, tops[i]), nullptr));
    // InputOnly windows have no pixels to capture.
    if (!attrs || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    const auto managed = managed_window(conn, tops[i], atoms);
    if (!managed) continue;
    const auto [w, state] = *managed;
    // An iconic window is kept whether or not it is mapped; a normal one only when viewable, which
    // needs it and every ancestor mapped.
    if (state != kWmStateNormal && state != kWmStateIconic) continue;
    if (state == kWmStateNormal && attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (capture_excluded(conn, w, atoms.exclusion)) continue;

    WindowSource source;
    source.id = w;
    // Only a title cut at the read limit loses the character the cut split; any other title is
    // kept as it is, so one that is not valid UTF-8 stays so (and is not offered). Every byte of
    // ISO 8859-1 is a whole character.
    if (auto title = read_text(conn, w, atoms.net_wm_name, atoms.utf8_string)) {
      source.title = title->cut ? whole_characters(std::move(title->text)) : std::move(title->text);
    } else if (auto name = read_text(conn, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
      source.title = latin1_to_utf8(name->text);
    }
    // Geometry gives the size without the border; translating (0, 0) to the root gives the
    // on-screen origin, which geometry's x and y do not when a frame is the parent.
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, conn.root(), 0, 0), nullptr));
    if (!g || !t) continue;  // gone meanwhile
    source.rect = {t->dst_x, t->dst_y, g->width, g->height};
    out.push_back(std::move(source));
  }
  return out;
}

Result<std::unique_ptr<WindowTracker>> WindowTracker::open(const Connection& conn, xcb_window_t w,
                                                           std::atomic<bool>& minimised) {
  xcb_connection_t* c = conn.get();
  // Composite must be present and answer a version query before any window is redirected.
  if (!conn.extension(&xcb_composite_id)) return Error(sentences::kCompositeUnavailable);
  Reply<xcb_composite_query_version_reply_t> v(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  if (!v) return Error(sentences::kCompositeUnavailable);
  const Error unavailable(sentences::kWindowUnavailable);
  // The exclusion is checked before the redirect, so an excluded window is never redirected.
  if (capture_excluded(conn, w, conn.intern(kCaptureExclusionProperty))) return unavailable;
  // The tracker exists before the redirect so that on every later early return its destructor
  // undoes what was done, guided by redirected_ and pixmap_.
  std::unique_ptr<WindowTracker> t(new WindowTracker(conn, w, minimised));
  t->wm_state_ = conn.intern("WM_STATE");
  Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_composite_redirect_window_checked(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
  if (err) return unavailable;
  // Set only after the server confirmed the redirect, so the destructor unredirects exactly what
  // was redirected.
  t->redirected_ = true;
  // Structure events bring the window's configure, map, unmap and destroy notices; property events
  // bring its WM_STATE changes.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  err.reset(xcb_request_check(c, xcb_change_window_attributes_checked(c, w, XCB_CW_EVENT_MASK, &mask)));
  if (err) return unavailable;
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  if (!attrs) return unavailable;
  t->viewable_ = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  // Geometry is read before naming the pixmap, which copies the client size into the frame size;
  // an unmapped window gets its pixmap on its next MapNotify.
  t->read_geometry();
  t->update_minimised();
  if (t->viewable_) t->name_pixmap();
  // name_pixmap may have found the window shown yet without a pixmap; the tracker is then dropped,
  // and its destructor frees and unredirects.
  if (t->failure_) return *t->failure_;
  return t;
}

WindowTracker::~WindowTracker() {
  xcb_connection_t* c = conn_.get();
  if (pixmap_) xcb_free_pixmap(c, pixmap_);
  if (redirected_) xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  // The pixmap is freed before the unredirect; no reply follows either request, so the flush is
  // what sends them.
  xcb_flush(c);
}

void WindowTracker::read_geometry() {
  Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), window_), nullptr));
  // client_known_ follows the last query; on failure the earlier sizes stay.
  client_known_ = g != nullptr;
  if (!g) return;
  client_width_ = g->width;
  client_height_ = g->height;
  border_ = g->border_width;
}

void WindowTracker::name_pixmap() {
  xcb_connection_t* c = conn_.get();
  // The previous pixmap is freed before a new id is named for the window's current contents.
  if (pixmap_) xcb_free_pixmap(c, pixmap_);
  pixmap_ = xcb_generate_id(c);
  Reply<xcb_generic_error_t> err(
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap_)));
  if (err) {
    pixmap_ = 0;
    // Only a window that is not shown has no pixmap; one that is shown and still gives none
    // cannot be captured.
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr));
    if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) failure_ = Error(sentences::kWindowUnavailable);
    return;
  }
  // The frame size follows the client size only when a pixmap was named, so frame_area never pairs
  // a pixmap with a size it was not named for.
  frame_width_ = client_width_;
  frame_height_ = client_height_;
}

void WindowTracker::update_minimised() {
  const auto state = read_cardinal(conn_, window_, wm_state_, wm_state_);
  // Minimised means iconic by WM_STATE or not viewable at all; the atomic store reaches readers on
  // other threads.
  minimised_.store((state && *state == kWmStateIconic) || !viewable_);
}

SourceTracker::Change WindowTracker::handle_event(const xcb_generic_event_t* event) {
  // The top bit of response_type marks an event another client sent; masking it handles such
  // events like the server's.
  switch (event->response_type & 0x7F) {
    case XCB_DESTROY_NOTIFY:
      return reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == window_ ? Change::gone
                                                                                           : Change::none;
    case XCB_CONFIGURE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (e->window != window_) return Change::none;
      // Only a size change names a new pixmap; a move alone keeps it but still reports dirty.
      if (e->width != client_width_ || e->height != client_height_) {
        client_width_ = e->width;
        client_height_ = e->height;
        client_known_ = true;
        border_ = e->border_width;
        if (viewable_) name_pixmap();  // a new size needs a new pixmap
      }
      return Change::dirty;
    }
    case XCB_MAP_NOTIFY:
      if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window != window_) return Change::none;
      viewable_ = true;
      read_geometry();
      name_pixmap();
      update_minimised();
      return Change::dirty;
    case XCB_UNMAP_NOTIFY:
      if (reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window != window_) return Change::none;
      viewable_ = false;
      update_minimised();
      // Unmapping asks for no new frame; only the minimised flag changes for readers.
      return Change::none;
    case XCB_PROPERTY_NOTIFY:
      // Among the window's properties only WM_STATE matters; a title change, say, returns none.
      if (reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom != wm_state_) return Change::none;
      update_minimised();
      return Change::dirty;
    default:
      return Change::none;
  }
}

FrameArea WindowTracker::frame_area() const {
  // Without a pixmap the drawable is 0, which the loop reads as nothing to read now.
  if (!pixmap_) return {};
  // The read starts at (border, border): a pixmap named for a window holds its border as well, so
  // this skips it.
  return {pixmap_, static_cast<std::int16_t>(border_), static_cast<std::int16_t>(border_), frame_width_,
          frame_height_};
}

// Asks the server on each call, so the origin follows moves that leave the size alone.
std::optional<std::pair<std::int32_t, std::int32_t>> WindowTracker::screen_origin() const {
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
      conn_.get(), xcb_translate_coordinates(conn_.get(), window_, conn_.root(), 0, 0), nullptr));
  if (!t) return std::nullopt;
  return std::pair{std::int32_t(t->dst_x), std::int32_t(t->dst_y)};
}

std::optional<WindowMetrics> WindowTracker::window_metrics() const {
  // A window that is not viewable is reported minimised whatever WM_STATE says.
  return WindowMetrics{client_known_, client_width_, client_height_, minimised_.load() || !viewable_};
}

}  // namespace kilu::capture::x11
