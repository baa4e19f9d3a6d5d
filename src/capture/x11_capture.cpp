/*
 * Runs an X11 capture on a thread of its own: listing RandR monitors, and a CaptureSession whose
 * thread owns a CaptureLoop. The loop connects, checks that the screen uses 32-bit little-endian
 * pixels, sets up either a monitor rectangle of the root or a Composite-redirected window's
 * pixmap, and asks Damage, XFixes cursor and RandR events to wake it. run then drains events,
 * polls the X socket and the stop eventfd with a timeout set by the sink's pacing, and, when the
 * picture is dirty and the sink admits a frame, grabs it through MIT-SHM or GetImage, blends the
 * cursor in and delivers it. CaptureSession::start blocks until set_up's result comes back; stop
 * signals the eventfd and joins.
 */
#include "capture/x11_capture.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/files.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;

// Owns an xcb reply or event, which xcb allocates with malloc, and frees it with free.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

const Error kXUnavailable{"Servidor X indisponível"};

// Owns one xcb connection and points at the screen it chose; the screen lies in the connection's
// setup data and is valid only as long as the connection.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

// xcb_connect sets screen_number from the display name, and the setup's roots are walked that many
// steps; conn.c is kept even on error so the destructor disconnects it.
Status connect(Connection& conn) {
  int screen_number = 0;
  conn.c = xcb_connect(nullptr, &screen_number);
  if (!conn.c || xcb_connection_has_error(conn.c)) return kXUnavailable;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  // A screen number beyond the setup's screens fails as unavailable.
  if (!it.rem) return kXUnavailable;
  conn.screen = it.data;
  return ok_status();
}

// Non-null only when the extension is present; the data is xcb's own cache and is not freed here.
const xcb_query_extension_reply_t* extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
  return r && r->present ? r : nullptr;
}

// Needs RandR 1.5, the version with GetMonitors; get_active = 1 lists only active monitors, in the
// server's order. Each id is the monitor's name atom, and its text costs one more round trip per
// monitor, staying empty when that lookup fails.
Result<std::vector<X11Monitor>> monitors_of(xcb_connection_t* c, xcb_window_t root) {
  if (!extension(c, &xcb_randr_id)) return Error("RandR indisponível");
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // A major version above 1 passes whatever its minor; under major 1, minors below 5 are refused.
  if (!version || (version->major_version == 1 && version->minor_version < 5)) {
    return Error("RandR indisponível");
  }
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!reply) return Error("RandR indisponível");
  std::vector<X11Monitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    X11Monitor m;
    m.id = it.data->name;
    m.x = it.data->x;
    m.y = it.data->y;
    m.width = it.data->width;
    m.height = it.data->height;
    m.primary = it.data->primary != 0;
    Reply<xcb_get_atom_name_reply_t> name(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr));
    if (name) {
      m.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// only_if_exists is 0, so a missing atom is created on the server; NONE comes back only when the
// reply fails.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A shared-memory segment the server writes frames into.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() { release(); }

  // Makes sure at least `bytes` are attached; false when shared memory cannot be used.
  bool ensure(xcb_connection_t* c, std::size_t bytes) {
    if (data_ && bytes <= size_) return true;
    release();
    conn_ = c;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    seg_ = xcb_generate_id(c);
    Reply<xcb_generic_error_t> err(xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id, 0)));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    if (err) {
      shmdt(addr);
      return false;
    }
    data_ = static_cast<std::uint8_t*>(addr);
    size_ = bytes;
    return true;
  }
  xcb_shm_seg_t id() const { return seg_; }
  const std::uint8_t* data() const { return data_; }

 private:
  void release() {
    if (!data_) return;
    xcb_shm_detach(conn_, seg_);
    xcb_flush(conn_);
    shmdt(data_);
    data_ = nullptr;
    size_ = 0;
  }
  xcb_connection_t* conn_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Blends the XFixes cursor (premultiplied ARGB) into a BGRA picture at (x, y).
void draw_cursor(std::uint8_t* pixels, int stride, int width, int height, int x, int y,
                 const xcb_xfixes_get_cursor_image_reply_t* cursor) {
  // Cursor pixels are premultiplied, so each channel is src + dst * (255 - a) / 255: with a = 128,
  // src 128 over dst 200 gives 128 + 200 * 127 / 255 = 128 + 99 = 227. The picture's fourth byte
  // is left as it was.
  const std::uint32_t* src = xcb_xfixes_get_cursor_image_cursor_image(cursor);
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int py = y + cy;
    // Rows and columns off the picture are skipped, so a cursor partly outside is clipped rather
    // than written out of bounds.
    if (py < 0 || py >= height) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int px = x + cx;
      if (px < 0 || px >= width) continue;
      const std::uint32_t argb = src[cy * cursor->width + cx];
      const std::uint32_t a = argb >> 24;
      // A fully transparent cursor pixel leaves the picture untouched.
      if (a == 0) continue;
      std::uint8_t* d = pixels + std::size_t(py) * stride + std::size_t(px) * 4;
      const std::uint32_t keep = 255 - a;
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (argb & 0xFF) + d[0] * keep / 255));
      d[1] =
          static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 8) & 0xFF) + d[1] * keep / 255));
      d[2] =
          static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 16) & 0xFF) + d[2] * keep / 255));
    }
  }
}

// Everything one capture thread owns; torn down in reverse order on that thread.
class CaptureLoop {
 public:
  CaptureLoop(CaptureTarget target, CaptureSettings settings, int stop_fd,
              std::shared_ptr<std::atomic<bool>> minimised)
      : target_(target), settings_(settings), stop_fd_(stop_fd), minimised_(std::move(minimised)) {}

  ~CaptureLoop() {
    sink_.reset();  // the handler (and its encoder thread) go before the X resources
    // When set_up stopped before connecting, nothing exists on the server to release. shm_ and
    // image_ are members declared after conn_, so they are destroyed before it, and the segment's
    // detach still finds the connection open.
    if (!conn_.c) return;
    if (damage_) xcb_damage_destroy(conn_.c, damage_);
    if (pixmap_) xcb_free_pixmap(conn_.c, pixmap_);
    if (target_.is_window && redirected_) {
      xcb_composite_unredirect_window(conn_.c, target_.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    // No reply follows these requests, so the flush is what sends them before the connection
    // closes.
    xcb_flush(conn_.c);
  }

  Status set_up(const FrameSinkFactory& make_sink) {
    // Unset settings are taken as no border and no secondary windows; explicitly asking for either
    // fails set-up.
    if (settings_.border.value_or(false)) return Error("Borda de captura não suportada");
    if (settings_.secondary_windows.value_or(false)) {
      return Error("Janelas secundárias não suportadas");
    }
    KILU_TRY(connect(conn_));
    xcb_connection_t* c = conn_.c;
    root_ = conn_.screen->root;
    // The format is checked before any extension is queried, so an unusable screen fails early.
    if (Status s = check_pixel_format(); !s) return s;

    if (extension(c, &xcb_shm_id)) {
      Reply<xcb_shm_query_version_reply_t> v(
          xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      use_shm_ = v != nullptr;
    }
    if (extension(c, &xcb_xfixes_id)) {
      Reply<xcb_xfixes_query_version_reply_t> v(
          xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
      xfixes_ = v != nullptr;
    }
    // The cursor defaults to on; without XFixes an explicit request fails set-up, while a
    // defaulted one is turned off.
    cursor_ = settings_.cursor.value_or(true);
    if (cursor_ && !xfixes_) {
      if (settings_.cursor) return Error("Captura do cursor não suportada");
      cursor_ = false;
    }

    if (target_.is_window) {
      KILU_TRY(set_up_window());
    } else {
      KILU_TRY(set_up_monitor());
    }

    // Without Damage 1.1 no damage object exists and damage_event_ stays 0, so only cursor, RandR
    // and window events and pointer moves mark the picture dirty.
    if (const auto* d = extension(c, &xcb_damage_id)) {
      Reply<xcb_damage_query_version_reply_t> v(
          xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      if (v) {
        damage_event_ = d->first_event + XCB_DAMAGE_NOTIFY;
        damage_ = xcb_generate_id(c);
        // A window target is watched itself, a monitor through the whole root; NON_EMPTY reports
        // once until the damage is subtracted.
        xcb_damage_create(c, damage_, target_.is_window ? target_.id : root_,
                          XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      }
    }
    if (cursor_) {
      xcb_xfixes_select_cursor_input(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      // extension() cannot be null here, since cursor_ stays on only when XFixes answered.
      cursor_event_ = extension(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
    }
    xcb_flush(c);

    // The sink is made last, once every X step has succeeded; it gets the shared minimised flag.
    auto sink = make_sink(CaptureEnvironment{minimised_});
    if (!sink) return sink.error();
    sink_ = std::move(sink).value();
    return ok_status();
  }

  Status run() {
    // Starts dirty so the first frame is taken at once.
    bool dirty = true;
    std::optional<Instant> retry_at;
    for (;;) {
      // Events read off the socket while a reply was awaited do not wake poll().
      while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_.c)) {
        Reply<xcb_generic_event_t> owned(event);
        if (handle_event(event, dirty)) {
          sink_->on_closed();
          return ok_status();
        }
      }
      const Instant now = Clock::now();
      // Clean and without a cursor, poll waits at most 500 ms; X events and a stop request still
      // wake it sooner.
      Duration wait = 500ms;
      if (dirty) {
        // A pending retry takes the place of the sink's due time; a due time already past, or none
        // at all, gives a zero wait.
        const std::optional<Instant> due = retry_at ? retry_at : sink_->next_due();
        wait = due ? std::max(*due - now, Duration::zero()) : Duration::zero();
      } else if (cursor_) {
        wait = 8ms;  // the pointer moves without damage
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_.c), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // ceil rounds a 12.3 ms wait up to 13 ms, and 0.2 ms up to 1 ms rather than down to 0.
      const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      // EINTR is treated like a timeout and the loop goes on.
      if (poll(fds, 2, ms) < 0 && errno != EINTR) {
        return Error(system_error_text(errno));
      }
      // A stop request wins over any frame still pending.
      if (fds[1].revents & POLLIN) return ok_status();

      // Unlike the queued variant, this reads the socket, taking the events poll signalled.
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_.c)) {
        Reply<xcb_generic_event_t> owned(event);
        if (handle_event(event, dirty)) {
          sink_->on_closed();
          return ok_status();
        }
      }
      if (xcb_connection_has_error(conn_.c)) {
        sink_->on_closed();  // the screen is gone: so is the broadcast
        return Error("Conexão com o servidor X perdida");
      }
      // The pointer is queried only while the picture is clean, costing one round trip then.
      if (!dirty && cursor_ && pointer_moved()) dirty = true;
      if (!dirty) continue;
      // A pending retry holds frames back until its time, even when other events made the picture
      // dirty again.
      if (retry_at && Clock::now() < *retry_at) continue;
      retry_at.reset();

      FrameMeta meta;
      meta.width = frame_width_;
      meta.height = frame_height_;
      meta.capture_time = Clock::now().time_since_epoch();
      if (target_.is_window) {
        meta.window =
            WindowMetrics{client_known_, client_width_, client_height_, minimised_->load() || !viewable_};
      }
      // stop ends the capture, paced_out keeps the picture dirty for the next due time, and drop
      // forgets this change until new damage comes.
      const Admission admission = sink_->admit(meta);
      if (admission.action == FrameAction::stop) return ok_status();
      if (admission.action == FrameAction::paced_out) continue;
      if (admission.action == FrameAction::drop) {
        dirty = false;
        continue;
      }
      const std::uint8_t* pixels = grab();
      if (!pixels) {
        retry_at = Clock::now() + 10ms;  // the source changed under us; try again shortly
        continue;
      }
      // Both buffers grab can return are owned by this loop, so the cursor is blended in place.
      std::uint8_t* writable = const_cast<std::uint8_t*>(pixels);
      if (cursor_) overlay_cursor(writable);
      FrameView view;
      view.format = PixelFormat::bgra;
      view.width = frame_width_;
      view.height = frame_height_;
      view.planes[0] = pixels;
      // At 32 bits a pixel rows have no padding, so the stride is width * 4: 7680 for a width of
      // 1920.
      view.strides[0] = static_cast<int>(frame_width_ * 4);
      KILU_TRY(sink_->deliver(admission, view));
      dirty = false;
    }
  }

 private:
  // Requires LSB-first image bytes and a root depth of at least 24 stored at 32 bits a pixel, so
  // each pixel reads as B, G, R and a fourth byte.
  Status check_pixel_format() {
    const xcb_setup_t* setup = xcb_get_setup(conn_.c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      return Error("Formato de tela não suportado");
    }
    bool bpp32 = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      // When several pixmap formats share the root depth, the last one decides.
      if (it.data->depth == conn_.screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
    }
    if (!bpp32 || conn_.screen->root_depth < 24) return Error("Formato de tela não suportado");
    return ok_status();
  }

  Status set_up_monitor() {
    auto monitors = monitors_of(conn_.c, root_);
    if (!monitors) return monitors.error();
    // The monitor must be listed and non-empty before RandR events are selected.
    if (!apply_monitor(*monitors)) return Error("Monitor indisponível");
    // Cannot be null: monitors_of just succeeded, which needs RandR present. A nonzero
    // randr_event_ is what makes handle_event follow RandR.
    const auto* randr = extension(conn_.c, &xcb_randr_id);
    randr_event_ = randr->first_event;
    xcb_randr_select_input(conn_.c, root_,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    return ok_status();
  }

  // Copies the matching monitor's rectangle; a zero width or height is still copied but counts as
  // unavailable, as does an id not in the list.
  bool apply_monitor(const std::vector<X11Monitor>& monitors) {
    for (const auto& m : monitors) {
      if (m.id != target_.id) continue;
      monitor_x_ = m.x;
      monitor_y_ = m.y;
      frame_width_ = m.width;
      frame_height_ = m.height;
      return m.width > 0 && m.height > 0;
    }
    return false;
  }

  Status set_up_window() {
    xcb_connection_t* c = conn_.c;
    if (!extension(c, &xcb_composite_id)) return Error("Composite indisponível");
    Reply<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    if (!v) return Error("Composite indisponível");
    wm_state_ = intern(c, "WM_STATE");
    const xcb_window_t w = target_.id;
    // The exclusion is checked before the redirect, so an excluded window is never redirected.
    if (capture_excluded(w)) return Error("Janela indisponível");
    Reply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_composite_redirect_window_checked(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (err) return Error("Janela indisponível");
    // Set only after the server confirmed the redirect, so the destructor unredirects only then.
    redirected_ = true;
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    err.reset(xcb_request_check(c, xcb_change_window_attributes_checked(c, w, XCB_CW_EVENT_MASK, &mask)));
    if (err) return Error("Janela indisponível");
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    if (!attrs) return Error("Janela indisponível");
    viewable_ = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    read_geometry();
    update_minimised();
    // An unmapped window gets its pixmap on its next MapNotify; until then grab has no drawable.
    if (viewable_) name_pixmap();
    return ok_status();
  }

  // Interns the exclusion atom with only_if_exists 0, so asking creates the atom on the server;
  // any nonzero first word, read as CARDINAL, excludes.
  bool capture_excluded(xcb_window_t w) {
    const xcb_atom_t atom = intern(conn_.c, kCaptureExclusionProperty);
    if (atom == XCB_ATOM_NONE) return false;
    Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(
        conn_.c, xcb_get_property(conn_.c, 0, w, atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    return p && xcb_get_property_value_length(p.get()) >= 4 &&
           *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())) != 0;
  }

  void read_geometry() {
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(conn_.c, xcb_get_geometry(conn_.c, target_.id), nullptr));
    // client_known_ follows the last query; on failure the earlier sizes stay.
    client_known_ = g != nullptr;
    if (!g) return;
    client_width_ = g->width;
    client_height_ = g->height;
    border_ = g->border_width;
  }

  void name_pixmap() {
    if (pixmap_) xcb_free_pixmap(conn_.c, pixmap_);
    pixmap_ = xcb_generate_id(conn_.c);
    Reply<xcb_generic_error_t> err(
        xcb_request_check(conn_.c, xcb_composite_name_window_pixmap_checked(conn_.c, target_.id, pixmap_)));
    // On failure pixmap_ is 0, grab returns null, and run tries again 10 ms later.
    if (err) {
      pixmap_ = 0;
      return;
    }
    // The frame size follows the client size only when a pixmap was named.
    frame_width_ = client_width_;
    frame_height_ = client_height_;
  }

  void update_minimised() {
    bool iconic = false;
    Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(
        conn_.c, xcb_get_property(conn_.c, 0, target_.id, wm_state_, wm_state_, 0, 2), nullptr));
    if (p && xcb_get_property_value_length(p.get()) >= 4) {
      iconic = *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())) == 3;
    }
    minimised_->store(iconic || !viewable_);
  }

  // Returns true when the target is gone.
  bool handle_event(const xcb_generic_event_t* event, bool& dirty) {
    // The top bit of response_type marks an event another client sent; masking it handles such
    // events like the server's.
    const std::uint8_t type = event->response_type & 0x7F;
    if (damage_event_ && type == damage_event_) {
      const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
      // Subtracting all damage lets the server report the next change; it is done for damage
      // outside the monitor too.
      xcb_damage_subtract(conn_.c, damage_, XCB_NONE, XCB_NONE);
      if (target_.is_window || intersects_monitor(d->area)) dirty = true;
      return false;
    }
    if (cursor_event_ && type == cursor_event_) {
      dirty = true;
      return false;
    }
    // Screen changes and the CRTC or output notices re-read the monitor list; a target missing or
    // of zero size ends the capture as gone.
    if (randr_event_ &&
        (type == randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_event_ + XCB_RANDR_NOTIFY)) {
      auto monitors = monitors_of(conn_.c, root_);
      if (!monitors || !apply_monitor(*monitors)) return true;
      dirty = true;
      return false;
    }
    // The events below concern only a window target.
    if (!target_.is_window) return false;
    switch (type) {
      case XCB_DESTROY_NOTIFY:
        return reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == target_.id;
      case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (e->window != target_.id) return false;
        // Only a size change names a new pixmap; a move alone still marks the picture dirty.
        if (e->width != client_width_ || e->height != client_height_) {
          client_width_ = e->width;
          client_height_ = e->height;
          client_known_ = true;
          border_ = e->border_width;
          if (viewable_) name_pixmap();  // a new size needs a new pixmap
        }
        dirty = true;
        return false;
      }
      case XCB_MAP_NOTIFY:
        viewable_ = true;
        read_geometry();
        name_pixmap();
        update_minimised();
        dirty = true;
        return false;
      case XCB_UNMAP_NOTIFY:
        // Unmapping marks nothing dirty; only the minimised flag changes.
        viewable_ = false;
        update_minimised();
        return false;
      case XCB_PROPERTY_NOTIFY:
        // Among the window's properties only WM_STATE matters.
        if (reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == wm_state_) {
          update_minimised();
          dirty = true;
        }
        return false;
      default:
        return false;
    }
  }

  // Overlap test in root coordinates, with the right and bottom edges excluded and widened to 64
  // bits. A box at x 1900, width 40 overlaps a monitor at x 1920, width 1920, since 1940 > 1920;
  // one at x 1880, width 40 ends at 1920 and does not.
  bool intersects_monitor(const xcb_rectangle_t& r) const {
    return r.x < monitor_x_ + std::int64_t(frame_width_) && r.x + r.width > monitor_x_ &&
           r.y < monitor_y_ + std::int64_t(frame_height_) && r.y + r.height > monitor_y_;
  }

  const std::uint8_t* grab() {
    const xcb_drawable_t drawable = target_.is_window ? pixmap_ : root_;
    // Null without a drawable (a window with no pixmap) or with a zero size; run then retries
    // shortly.
    if (!drawable || frame_width_ == 0 || frame_height_ == 0) return nullptr;
    // A window's pixmap is read from inside its border, the root from the monitor's origin.
    const std::int16_t x = static_cast<std::int16_t>(target_.is_window ? border_ : monitor_x_);
    const std::int16_t y = static_cast<std::int16_t>(target_.is_window ? border_ : monitor_y_);
    const std::size_t bytes = std::size_t(frame_width_) * frame_height_ * 4;
    // The reply only confirms the copy; the pixels are already in the segment. The plane mask ~0u
    // keeps every bit.
    if (use_shm_ && shm_.ensure(conn_.c, bytes)) {
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          conn_.c,
          xcb_shm_get_image(conn_.c, drawable, x, y, static_cast<std::uint16_t>(frame_width_),
                            static_cast<std::uint16_t>(frame_height_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            shm_.id(), 0),
          nullptr));
      if (!r) return nullptr;
      return shm_.data();
    }
    // Any failure to set up the segment turns shared memory off for every later grab of this loop.
    use_shm_ = false;
    Reply<xcb_get_image_reply_t> r(
        xcb_get_image_reply(conn_.c,
                            xcb_get_image(conn_.c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y,
                                          static_cast<std::uint16_t>(frame_width_),
                                          static_cast<std::uint16_t>(frame_height_), ~0u),
                            nullptr));
    // A reply shorter than width * height * 4 counts as failure, and exactly that many bytes are
    // copied.
    if (!r || std::size_t(xcb_get_image_data_length(r.get())) < bytes) return nullptr;
    image_.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + bytes);
    return image_.data();
  }

  // The pointer's position on the root window, for noticing moves without damage.
  bool pointer_moved() {
    // The starting position of -1, -1 makes the first query count as a move.
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(conn_.c, xcb_query_pointer(conn_.c, root_), nullptr));
    if (!p) return false;
    const bool moved = p->root_x != pointer_x_ || p->root_y != pointer_y_;
    pointer_x_ = p->root_x;
    pointer_y_ = p->root_y;
    return moved;
  }

  void overlay_cursor(std::uint8_t* pixels) {
    // The cursor's x and y are its hotspot on the root; subtracting the hotspot and the frame's
    // root origin gives the image's top-left in frame pixels. Cursor at (2000, 500), hotspot (4,
    // 4), monitor at (1920, 0): drawn at (76, 496).
    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(conn_.c, xcb_xfixes_get_cursor_image(conn_.c), nullptr));
    if (!cursor) return;
    int origin_x = monitor_x_, origin_y = monitor_y_;
    if (target_.is_window) {
      // For a window the origin is its inside-border corner, matching where grab starts reading
      // its pixmap.
      Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
          conn_.c, xcb_translate_coordinates(conn_.c, target_.id, root_, 0, 0), nullptr));
      // A window that cannot be located gets no cursor in this frame.
      if (!t) return;
      origin_x = t->dst_x;
      origin_y = t->dst_y;
    }
    draw_cursor(pixels, static_cast<int>(frame_width_ * 4), static_cast<int>(frame_width_),
                static_cast<int>(frame_height_), cursor->x - cursor->xhot - origin_x,
                cursor->y - cursor->yhot - origin_y, cursor.get());
  }

  CaptureTarget target_;
  CaptureSettings settings_;
  int stop_fd_;
  // Shared with the session, which reads it from other threads.
  std::shared_ptr<std::atomic<bool>> minimised_;
  Connection conn_;
  xcb_window_t root_ = 0;
  bool use_shm_ = false, xfixes_ = false, cursor_ = false, redirected_ = false;
  ShmSegment shm_;
  std::vector<std::uint8_t> image_;
  xcb_damage_damage_t damage_ = 0;
  // Zero while the matching extension is not in use; handle_event checks them before comparing.
  std::uint8_t damage_event_ = 0, cursor_event_ = 0, randr_event_ = 0;
  xcb_atom_t wm_state_ = XCB_ATOM_NONE;
  xcb_pixmap_t pixmap_ = 0;
  bool viewable_ = true, client_known_ = false;
  std::uint32_t client_width_ = 0, client_height_ = 0, border_ = 0;
  std::int32_t monitor_x_ = 0, monitor_y_ = 0;
  std::uint32_t frame_width_ = 0, frame_height_ = 0;
  std::int32_t pointer_x_ = -1, pointer_y_ = -1;
  std::unique_ptr<FrameSink> sink_;
};

}  // namespace

// Cursor on and secondary windows off; the border is set to false only when borderless, else left
// unset, which set_up also takes as no border.
CaptureSettings CaptureSettings::broadcast(bool borderless) {
  CaptureSettings s;
  s.cursor = true;
  if (borderless) s.border = false;
  s.secondary_windows = false;
  return s;
}

// secondary_windows stays unset, which set_up takes as off.
CaptureSettings CaptureSettings::thumbnail() {
  CaptureSettings s;
  s.cursor = false;
  s.border = false;
  return s;
}

bool probe_borderless_capture() {
  return true;
}

// Opens a connection for this call alone, closed when it returns.
Result<std::vector<X11Monitor>> list_x11_monitors() {
  Connection conn;
  KILU_TRY(connect(conn));
  return monitors_of(conn.c, conn.screen->root);
}

Result<std::unique_ptr<CaptureSession>> CaptureSession::start(CaptureTarget target, CaptureSettings settings,
                                                              FrameSinkFactory make_sink) {
  std::unique_ptr<CaptureSession> session(new CaptureSession());
  // The eventfd exists before the thread starts, which polls it for a stop request.
  session->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (session->stop_fd_ < 0) return Error(system_error_text(errno));
  std::promise<Status> started;
  std::future<Status> started_future = started.get_future();
  try {
    // The thread takes copies of the session's handles to minimised, finished and result, writing
    // result before finished.
    session->thread_ =
        std::thread([target, settings, make_sink = std::move(make_sink), started = std::move(started),
                     stop_fd = session->stop_fd_, minimised = session->minimised_,
                     finished = session->finished_, result = session->result_]() mutable {
          Status outcome;
          {
            CaptureLoop loop(target, settings, stop_fd, minimised);
            Status ready = loop.set_up(make_sink);
            const bool ok = ready.ok();
            // The set-up status goes back to start before run begins, so start waits only for
            // set-up.
            started.set_value(std::move(ready));
            if (ok) outcome = loop.run();
          }
          *result = std::move(outcome);
          finished->store(true);
        });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  pthread_setname_np(session->thread_.native_handle(), "kilu-capture");
  Status ready = started_future.get();
  // A failed set-up ends the thread on its own; joined_ then keeps stop from signalling and
  // joining it again.
  if (!ready) {
    session->thread_.join();
    session->joined_ = true;
    return ready.error();
  }
  return session;
}

// Adding 1 to the eventfd counter wakes poll in run; after the join, later calls only return the
// stored result.
Status CaptureSession::stop() {
  if (!joined_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
    joined_ = true;
  }
  return *result_;
}

CaptureSession::~CaptureSession() {
  // A running thread is stopped and joined before the eventfd it polls is closed.
  if (thread_.joinable()) (void)stop();
  if (stop_fd_ >= 0) close(stop_fd_);
}

}  // namespace kilu::capture
