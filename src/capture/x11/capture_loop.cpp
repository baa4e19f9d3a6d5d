/*
 * Runs one X11 capture thread: set_up() opens the connection, checks the screen's pixel layout,
 * picks a window or monitor tracker, and optionally adds the pointer watch and a Damage object.
 * run() then sleeps in poll() on the X socket and the stop descriptor. Events mark the picture
 * dirty, and a dirty picture goes to the sink's admit() and then, unless refused, to a read and
 * deliver(). Failed reads are retried every 10 ms; 200 in a row (about 2 s) end the capture.
 */
#include "capture/x11/capture_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "capture/sentences.h"
#include "capture/x11/monitors.h"
#include "capture/x11/windows.h"

namespace kilu::capture::x11 {
namespace {

using namespace std::chrono_literals;

// Wait after a read that gave no pixels before trying again.
constexpr auto kRetryDelay = 10ms;
// A source whose pixels cannot be read this many times in a row (about 2 s) ends the capture
// rather than freeze it.
constexpr int kFailedReadLimit = 200;

}  // namespace

Error CaptureLoop::fail(Error error) {
  sink_->on_failed(error);
  return error;
}

// Without an opened connection there are no X resources to release. Otherwise the Damage object
// and the source are released while the connection still lives, and the flush sends those requests
// before conn_'s destructor disconnects.
CaptureLoop::~CaptureLoop() {
  sink_.reset();
  if (!conn_.get()) return;
  if (damage_) xcb_damage_destroy(conn_.get(), damage_);
  source_.reset();
  xcb_flush(conn_.get());
}

// The last pixmap format listed for the root depth decides. Depth 24 stored at 32 bits per pixel,
// least significant byte first, passes; depth 16 fails. grab_and_deliver relies on this when it
// sets the stride to width * 4.
Status CaptureLoop::check_pixel_format() const {
  const xcb_setup_t* setup = xcb_get_setup(conn_.get());
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return Error(sentences::kScreenFormatUnsupported);
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == conn_.screen()->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  if (!bpp32 || conn_.screen()->root_depth < 24) return Error(sentences::kScreenFormatUnsupported);
  return ok_status();
}

Status CaptureLoop::set_up(std::unique_ptr<FrameSink> sink) {
  if (settings_.border.value_or(false)) return Error(sentences::kBorderUnsupported);
  if (settings_.secondary_windows.value_or(false)) return Error(sentences::kSecondaryWindowsUnsupported);
  KILU_TRY(conn_.open());
  xcb_connection_t* c = conn_.get();
  KILU_TRY(check_pixel_format());
  reader_ = std::make_unique<ImageReader>(conn_);

  // An unset cursor setting defaults to drawing the cursor, and then a server without XFixes only
  // drops the cursor. A cursor asked for explicitly makes that a start failure.
  if (settings_.cursor.value_or(true)) {
    auto watch = PointerWatch::open(conn_);
    if (watch) {
      pointer_ = std::move(watch).value();
    } else if (settings_.cursor) {
      return watch.error();
    }
  }

  if (target_.is_window) {
    auto window = WindowTracker::open(conn_, target_.id, minimised_);
    if (!window) return window.error();
    source_ = std::move(window).value();
  } else {
    auto monitor = MonitorTracker::open(conn_, target_.id);
    if (!monitor) return monitor.error();
    source_ = std::move(monitor).value();
  }

  // Damage is optional: without it damage_event_ stays 0, so handle_event never matches it. The
  // picture is then only marked dirty by source, pointer or pacing.
  if (const auto* d = conn_.extension(&xcb_damage_id)) {
    Reply<xcb_damage_query_version_reply_t> v(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (v) {
      damage_event_ = d->first_event + XCB_DAMAGE_NOTIFY;
      damage_ = xcb_generate_id(c);
      xcb_damage_create(c, damage_, source_->damage_drawable(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
  }
  // Sends the Damage and tracker requests before run() starts waiting on the socket.
  xcb_flush(c);

  sink_ = pointer_
              ? std::make_unique<CursorComposer>(std::move(sink), std::make_unique<XFixesCursorSource>(conn_))
              : std::move(sink);
  return ok_status();
}

bool CaptureLoop::handle_event(const xcb_generic_event_t* event, bool& dirty) {
  // The mask drops the bit that marks an event sent by another client, so such events match too.
  const std::uint8_t type = event->response_type & 0x7F;
  if (damage_event_ && type == damage_event_) {
    const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
    // With the NonEmpty report level the server only reports again once the region is emptied, so
    // it is cleared on every notify.
    xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, XCB_NONE);
    if (source_->damage_concerns(d->area)) dirty = true;
    return false;
  }
  if (pointer_ && pointer_->handle_event(event)) {
    dirty = true;
    return false;
  }
  switch (source_->handle_event(event)) {
    case SourceTracker::Change::gone:
      return true;
    case SourceTracker::Change::dirty:
      dirty = true;
      return false;
    case SourceTracker::Change::none:
      return false;
  }
  return false;
}

std::optional<Status> CaptureLoop::grab_and_deliver(const Admission& admission) {
  const FrameArea area = source_->frame_area();
  // A source with no drawable or an empty area yields no read; run() counts that as a failed read.
  if (!area.drawable || area.width == 0 || area.height == 0) return std::nullopt;
  std::uint8_t* pixels = reader_->read(area.drawable, area.x, area.y, static_cast<std::uint16_t>(area.width),
                                       static_cast<std::uint16_t>(area.height));
  if (!pixels) return std::nullopt;
  DesktopFrame frame;
  frame.width = area.width;
  frame.height = area.height;
  frame.stride = static_cast<int>(area.width * 4);
  frame.data = pixels;
  // The screen origin is only needed by the cursor composer to place the cursor, so it is filled
  // only when the cursor is drawn in.
  if (pointer_) {
    if (auto origin = source_->screen_origin()) {
      frame.left = origin->first;
      frame.top = origin->second;
    }
  }
  return sink_->deliver(admission, frame);
}

Status CaptureLoop::run() {
  // Starts dirty so that the first frame is captured without waiting for an event.
  bool dirty = true;
  std::optional<Instant> retry_at;
  int failed_reads = 0;
  for (;;) {
    // Events read off the socket while a reply was awaited do not wake poll().
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_.get())) {
      Reply<xcb_generic_event_t> owned(event);
      if (handle_event(event, dirty)) {
        sink_->on_closed();
        return ok_status();
      }
    }
    // Nothing to capture: sleep until an event or the stop (or the pointer's next poll).
    std::optional<Duration> wait;
    if (dirty) {
      const Instant now = Clock::now();
      const std::optional<Instant> due = retry_at ? retry_at : sink_->next_due();
      // A pending retry overrides the sink's pacing. A due time in the past, or no due time at
      // all, polls without sleeping.
      wait = due ? std::max(*due - now, Duration::zero()) : Duration::zero();
    } else if (pointer_) {
      // Not dirty and without XInput 2, the loop wakes every 50 ms to ask where the pointer is.
      // Otherwise wait stays empty and poll() blocks indefinitely.
      wait = pointer_->poll_interval();
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Rounds up so that poll() does not wake before the due time. For example, 3.2 ms becomes 4
    // ms.
    const int ms = wait ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wait).count()) : -1;
    if (poll(fds, 2, ms) < 0 && errno != EINTR) return fail(Error(system_error_text(errno)));
    // A stop request ends the loop without on_closed(); only the target's own end reports a close.
    if (fds[1].revents & POLLIN) return ok_status();

    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_.get())) {
      Reply<xcb_generic_event_t> owned(event);
      if (handle_event(event, dirty)) {
        sink_->on_closed();
        return ok_status();
      }
    }
    if (conn_.failed()) return fail(Error(sentences::kXServerLost));
    if (auto failure = source_->failure()) return fail(*failure);
    // Polls the pointer only when poll_interval() is set, that is, when XInput 2 events are not
    // arriving.
    if (!dirty && pointer_ && pointer_->poll_interval() && pointer_->moved()) dirty = true;
    if (!dirty) continue;
    // While a retry is pending, dirty pictures wait for it, even if new events arrived.
    if (retry_at && Clock::now() < *retry_at) continue;
    retry_at.reset();

    FrameMeta meta;
    const FrameArea area = source_->frame_area();
    meta.width = area.width;
    meta.height = area.height;
    meta.capture_time = Clock::now().time_since_epoch();
    meta.window = source_->window_metrics();
    const Admission admission = sink_->admit(meta);
    if (admission.action == FrameAction::stop) return ok_status();
    // A paced-out picture stays dirty, so the next wait runs until the sink's next_due().
    if (admission.action == FrameAction::paced_out) continue;
    // A dropped picture counts as handled: it ends any run of failed reads and clears dirty until
    // a new change.
    if (admission.action == FrameAction::drop) {
      failed_reads = 0;
      dirty = false;
      continue;
    }
    const std::optional<Status> delivered = grab_and_deliver(admission);
    if (!delivered) {
      // The source changed under the request, most likely; try again shortly.
      if (++failed_reads >= kFailedReadLimit) return fail(Error(sentences::kCaptureUnavailable));
      retry_at = Clock::now() + kRetryDelay;
      continue;
    }
    failed_reads = 0;
    // A delivery error from the sink ends the loop. dirty is cleared only after a successful
    // delivery.
    KILU_TRY(*delivered);
    dirty = false;
  }
}

}  // namespace kilu::capture::x11
