/*
 * Lists RandR monitors and follows one monitor as a capture source. list_monitors() needs RandR
 * 1.5 and reads each active monitor's name atom. MonitorTracker::open resolves the id, then asks
 * for RandR screen, CRTC and output notifications and root ConfigureNotify. Any of these re-lists
 * the monitors in handle_event(). A monitor that disappears or shrinks to zero size ends the
 * capture. Its frames are read from the root window at the monitor's offset.
 */
#include "capture/x11/monitors.h"

#include <xcb/randr.h>

#include "capture/sentences.h"

namespace kilu::capture::x11 {

Result<std::vector<MonitorSource>> list_monitors(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  const Error unavailable(sentences::kRandrUnavailable);
  if (!conn.extension(&xcb_randr_id)) return unavailable;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // The GetMonitors request needs RandR 1.5, so an older 1.x server counts as no RandR.
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return unavailable;
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr));
  if (!reply) return unavailable;
  std::vector<MonitorSource> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    MonitorSource m;
    // A monitor is identified by its name atom, which serves as the target id.
    m.id = it.data->name;
    m.rect = {it.data->x, it.data->y, it.data->width, it.data->height};
    m.primary = it.data->primary != 0;
    Reply<xcb_get_atom_name_reply_t> name(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr));
    // A failed name lookup leaves the name empty but keeps the monitor.
    if (name) {
      m.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::unique_ptr<MonitorTracker>> MonitorTracker::open(const Connection& conn, std::uint32_t id) {
  auto monitors = list_monitors(conn);
  if (!monitors) return monitors.error();
  std::unique_ptr<MonitorTracker> t(new MonitorTracker(conn, id));
  // Fails when the id is missing from the list or the monitor has zero width or height.
  if (!t->apply(*monitors)) return Error(sentences::kMonitorUnavailable);
  t->randr_event_ = conn.extension(&xcb_randr_id)->first_event;
  xcb_randr_select_input(conn.get(), conn.root(),
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(conn.get(), conn.root(), XCB_CW_EVENT_MASK, &structure);
  return t;
}

bool MonitorTracker::apply(const std::vector<MonitorSource>& monitors) {
  for (const auto& m : monitors) {
    if (m.id != id_) continue;
    // rect_ is updated even for an empty rectangle; the false result then ends the capture.
    rect_ = m.rect;
    return m.rect.width > 0 && m.rect.height > 0;
  }
  return false;
}

SourceTracker::Change MonitorTracker::handle_event(const xcb_generic_event_t* event) {
  const std::uint8_t type = event->response_type & 0x7F;
  const bool root_configured =
      type == XCB_CONFIGURE_NOTIFY &&
      reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == conn_.root();
  // ScreenChangeNotify is the first RandR event and RRNotify the next one; CRTC and output changes
  // arrive as RRNotify.
  if (!root_configured && type != randr_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY &&
      type != randr_event_ + XCB_RANDR_NOTIFY) {
    return Change::none;
  }
  auto monitors = list_monitors(conn_);
  if (!monitors || !apply(*monitors)) return Change::gone;
  return Change::dirty;
}

bool MonitorTracker::damage_concerns(const xcb_rectangle_t& r) const {
  // This is a rectangle overlap test, widened to 64 bits so that x + width cannot overflow. A
  // monitor at x 1920 with width 1920 and damage at x 1900 with width 30 overlap, since 1900 <
  // 3840 and 1930 > 1920.
  return r.x < rect_.x + std::int64_t(rect_.width) && r.x + r.width > rect_.x &&
         r.y < rect_.y + std::int64_t(rect_.height) && r.y + r.height > rect_.y;
}

FrameArea MonitorTracker::frame_area() const {
  // Reads from the root window, with the monitor's offset narrowed to X's 16-bit coordinates.
  return {conn_.root(), static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y), rect_.width,
          rect_.height};
}

}  // namespace kilu::capture::x11
