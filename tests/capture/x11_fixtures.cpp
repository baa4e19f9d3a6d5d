/*
 * Provides the X11 and decoding helpers for the capture tests. PatternWindow keeps its own xcb
 * connection to $DISPLAY and draws eight colour bars into a background pixmap. Each method that
 * changes the window ends with sync(), so the server has applied the change before a test looks.
 * WindowManager and PrivateXServer start openbox and Xvfb as child processes, with their stdout
 * and stderr sent to /dev/null, and stop and reap them in their destructors. DisplayOverride sets
 * $DISPLAY, so it has to exist before any helper that connects. Decoder turns encoded units back
 * into planar 4:2:0 Pictures, and shows_bars checks one row of a Picture against kBars.
 */
#include <gtest/gtest.h>

#include "capture/x11_fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// posix_spawnp is given this environment, so each child inherits the test's variables, DISPLAY
// among them.
extern char** environ;

namespace kilu::capture::testing {

PatternWindow::PatternWindow(int x, int y, int width, int height, bool override_redirect, bool self_managed)
    : width_(width), height_(height) {
  // A null display name makes xcb use $DISPLAY, so the window lands on whatever server a
  // DisplayOverride or the caller has chosen.
  c_ = xcb_connect(nullptr, nullptr);
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  window_ = xcb_generate_id(c_);
  // The values must follow the mask bits in ascending order: BACK_PIXEL comes before
  // OVERRIDE_REDIRECT.
  const std::uint32_t values[] = {screen_->black_pixel, override_redirect ? 1u : 0u};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  gc_ = xcb_generate_id(c_);
  xcb_create_gc(c_, gc_, window_, 0, nullptr);
  // The bars are painted before mapping, so the first exposure already shows them.
  paint_background(width, height);
  // Value 1 is NormalState in WM_STATE.
  if (self_managed) set_wm_state(1);
  xcb_map_window(c_, window_);
  sync();
}

// only_if_exists is 0, so the server creates the atom if needed; XCB_ATOM_NONE is returned when no
// reply comes.
std::uint32_t PatternWindow::atom(const char* name) {
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t value = a ? a->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(a);
  return value;
}

void PatternWindow::iconify_through_wm() {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = window_;
  m.type = atom("WM_CHANGE_STATE");
  // The message goes to the root with substructure redirect and notify, where a running manager
  // picks it up.
  m.data.data32[0] = 3;  // IconicState
  xcb_send_event(c_, 0, screen_->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&m));
  xcb_flush(c_);
  sync();
}

void PatternWindow::map() {
  xcb_map_window(c_, window_);
  xcb_flush(c_);
  sync();
}

// Returns the root before a manager reparents the window and 0 when the query fails.
std::uint32_t PatternWindow::parent() {
  xcb_query_tree_reply_t* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, window_), nullptr);
  const xcb_window_t p = t ? t->parent : 0;
  std::free(t);
  return p;
}

std::optional<std::uint32_t> PatternWindow::wm_state() {
  const xcb_atom_t state = atom("WM_STATE");
  xcb_get_property_reply_t* p =
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, window_, state, state, 0, 1), nullptr);
  std::optional<std::uint32_t> value;
  if (p && xcb_get_property_value_length(p) >= 4)
    value = *static_cast<std::uint32_t*>(xcb_get_property_value(p));
  std::free(p);
  return value;
}

std::pair<int, int> PatternWindow::screen_position() {
  xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, window_, screen_->root, 0, 0), nullptr);
  // The origin is translated to root coordinates, so any frame offset is included; the result is
  // (-1, -1) when the reply fails.
  std::pair<int, int> at{t ? t->dst_x : -1, t ? t->dst_y : -1};
  std::free(t);
  return at;
}

// The server fills exposed areas from the window's background pixmap, so the bars reappear without
// the client redrawing. Any older pixmap is freed first.
void PatternWindow::paint_background(int width, int height) {
  if (background_) xcb_free_pixmap(c_, background_);
  background_ = xcb_generate_id(c_);
  xcb_create_pixmap(c_, screen_->root_depth, background_, window_, width, height);
  for (int i = 0; i < 8; ++i) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &kBars[i]);
    // Integer division spreads any remainder over the bars: with a width of 100, bar 0 covers 0–12
    // and bar 1 covers 12–25.
    const int x0 = width * i / 8, x1 = width * (i + 1) / 8;
    const xcb_rectangle_t r{static_cast<std::int16_t>(x0), 0, static_cast<std::uint16_t>(x1 - x0),
                            static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, background_, gc_, 1, &r);
  }
  xcb_change_window_attributes(c_, window_, XCB_CW_BACK_PIXMAP, &background_);
  // A width and height of 0 clear the area out to the window's edges, which repaints it from the
  // new pixmap.
  xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
  xcb_flush(c_);
  sync();
}

void PatternWindow::set_wm_state(std::uint32_t state) {
  const char* name = "WM_STATE";
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
  // Two words, as WM_STATE holds them: the state and an icon window of 0.
  const std::uint32_t data[2] = {state, 0};
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, a->atom, a->atom, 32, 2, data);
  std::free(a);
  xcb_flush(c_);
  sync();
}

PatternWindow::~PatternWindow() {
  destroy();
  xcb_disconnect(c_);
}

void PatternWindow::resize(int width, int height) {
  // Kept for change(), which places its square from these values.
  width_ = width;
  height_ = height;
  // The new background first: the resize then repaints the whole window with it.
  paint_background(width, height);
  const std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_flush(c_);
  sync();
}

// sync() waits for a reply, and waiting flushes the queued request, so no explicit flush is
// needed.
void PatternWindow::mark_capture_excluded() {
  const char* name = "_KILU_CAPTURE_EXCLUDED";
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
  const std::uint32_t one = 1;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, a->atom, XCB_ATOM_CARDINAL, 32, 1, &one);
  std::free(a);
  sync();
}

void PatternWindow::set_title(const std::string& title) {
  auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* a =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = a->atom;
    std::free(a);
    return value;
  };
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  sync();
}

void PatternWindow::sync() {
  // The server answers GetInputFocus only after handling every earlier request on this connection,
  // so the reply marks that point. The reply itself is freed unread.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void PatternWindow::minimise() {
  // 3 is IconicState. The state is set before the unmap, in the order a manager uses.
  set_wm_state(3);
  xcb_unmap_window(c_, window_);
  xcb_flush(c_);
  sync();
}

void PatternWindow::restore() {
  set_wm_state(1);
  xcb_map_window(c_, window_);
  xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
  xcb_flush(c_);
  sync();
}

void PatternWindow::destroy() {
  // window_ set to 0 marks the window as destroyed, so a later call, including the destructor's,
  // does nothing.
  if (!window_) return;
  xcb_destroy_window(c_, window_);
  if (background_) xcb_free_pixmap(c_, background_);
  xcb_free_gc(c_, gc_);
  xcb_flush(c_);
  sync();
  window_ = 0;
  background_ = 0;
}

void PatternWindow::change() {
  // Repaints the bars and puts a grey square on the black bar, a little lower each time.
  xcb_clear_area(c_, 0, window_, 0, 0, 0, 0);
  const std::uint32_t grey = 0x808080;
  xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &grey);
  // Places the square 2 pixels inside the black bar: a width of 640 gives x = 562.
  const int x = width_ * 7 / 8 + 2;
  const xcb_rectangle_t r{static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>((changes_++ * 7) % std::max(1, height_ - 8)), 6, 6};
  xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
  xcb_flush(c_);
  sync();
}

WindowManager::WindowManager() {
  const char* argv[] = {"openbox", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openbox", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If the spawn fails, pid_ stays -1 and running_ stays false.
  if (rc != 0) return;
  pid_ = pid;
  // Ready once it has announced itself on the root window (it does so after taking the screen).
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char* name = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  // Polls up to 500 times, 20 ms apart, which is about 10 s. The manager counts as running once
  // the property holds at least one window id (4 bytes).
  for (int i = 0; a && i < 500 && !running_; ++i) {
    xcb_get_property_reply_t* p =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    running_ = p && xcb_get_property_value_length(p) >= 4;
    std::free(p);
    if (!running_) usleep(20'000);
  }
  std::free(a);
  xcb_disconnect(c);
}

WindowManager::~WindowManager() {
  // Nothing was spawned, so there is nothing to signal or reap.
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

PrivateXServer::PrivateXServer() {
  int fds[2];
  if (pipe(fds) != 0) return;
  // -displayfd makes Xvfb write the display number it chose, followed by a newline, to this
  // descriptor.
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(),   "-screen",    "0",
                        "640x480x24", "-nolisten",  "tcp",        "+extension", "RANDR",
                        "+extension", "Composite",  "+extension", "DAMAGE",     "+extension",
                        "XFIXES",     "+extension", "MIT-SHM",    nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child closes the read end; the parent closes its write end right after spawning, so the
  // read ends at EOF if Xvfb exits.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char ch = 0;
  while (poll(&p, 1, 10'000) == 1 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  // display_ stays empty if no digits arrived, although pid_ is still set and the process is still
  // killed later.
  if (!number.empty()) display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() {
  kill();
}

void PrivateXServer::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // Reset so that the destructor's call after an explicit kill() does nothing.
  pid_ = -1;
}

DisplayOverride::DisplayOverride(const std::string& display) {
  // old_ stays empty when DISPLAY was unset, so the destructor unsets it rather than setting it to
  // an empty string.
  if (const char* old = std::getenv("DISPLAY")) old_ = old;
  setenv("DISPLAY", display.c_str(), 1);
}

DisplayOverride::~DisplayOverride() {
  if (old_) {
    setenv("DISPLAY", old_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// Limited-range BT.601 YUV to RGB. Chroma is half resolution in each direction: pixel (5, 3) reads
// chroma entry 1 * (width / 2) + 2. Each channel is clamped to 0–255.
Rgb Picture::at(int px, int py) const {
  const double yy = y[py * width + px] - 16.0;
  const double uu = u[(py / 2) * (width / 2) + px / 2] - 128.0;
  const double vv = v[(py / 2) * (width / 2) + px / 2] - 128.0;
  auto clamp = [](double x) { return static_cast<int>(std::clamp(x, 0.0, 255.0)); };
  return {clamp(1.164 * yy + 1.596 * vv), clamp(1.164 * yy - 0.392 * uu - 0.813 * vv),
          clamp(1.164 * yy + 2.017 * uu)};
}

struct Decoder::State {
  AVCodecContext* context = nullptr;
  // The frame and packet are allocated once here and reused by every decode() call.
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  ~State() {
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

Decoder::Decoder(const char* name) : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  state_->context = avcodec_alloc_context3(codec);
  // One thread and low-delay mode let a frame come out with the unit that completes it, instead of
  // after more input is buffered.
  state_->context->thread_count = 1;
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // An open failure is recorded as a test failure but does not abort; later decode() calls then
  // fail at send.
  if (avcodec_open2(state_->context, codec, nullptr) < 0) ADD_FAILURE() << "decoder " << name;
}

Decoder::~Decoder() = default;

std::optional<Picture> Decoder::decode(const std::vector<std::uint8_t>& unit) {
  AVPacket* p = state_->packet;
  // av_new_packet allocates the unit's size plus zeroed padding, so the unit is copied in rather
  // than referenced.
  if (av_new_packet(p, static_cast<int>(unit.size())) < 0) return std::nullopt;
  std::memcpy(p->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(state_->context, p);
  av_packet_unref(p);
  if (sent < 0) return std::nullopt;
  std::optional<Picture> out;
  // Drains every frame the unit releases and keeps only the last; the result is nullopt if none
  // comes.
  while (avcodec_receive_frame(state_->context, state_->frame) == 0) {
    const AVFrame* f = state_->frame;
    Picture pic;
    pic.width = f->width;
    pic.height = f->height;
    pic.y.resize(std::size_t(f->width) * f->height);
    pic.u.resize(std::size_t(f->width / 2) * (f->height / 2));
    pic.v.resize(pic.u.size());
    for (int row = 0; row < f->height; ++row) {
      // Rows are copied at the picture's width, dropping the linesize padding, so the planes end
      // up tightly packed as Picture expects.
      std::memcpy(&pic.y[std::size_t(row) * f->width], f->data[0] + row * f->linesize[0], f->width);
    }
    for (int row = 0; row < f->height / 2; ++row) {
      std::memcpy(&pic.u[std::size_t(row) * (f->width / 2)], f->data[1] + row * f->linesize[1], f->width / 2);
      std::memcpy(&pic.v[std::size_t(row) * (f->width / 2)], f->data[2] + row * f->linesize[2], f->width / 2);
    }
    out = std::move(pic);
    av_frame_unref(state_->frame);
  }
  return out;
}

::testing::AssertionResult shows_bars(const Picture& picture, int y, int width) {
  for (int i = 0; i < 8; ++i) {
    // Samples the middle of bar i: with a width of 640, bar 0 is read at x = 40.
    const int x = (width * i / 8 + width * (i + 1) / 8) / 2;
    const Rgb got = picture.at(x, y);
    const int r = (kBars[i] >> 16) & 0xFF, g = (kBars[i] >> 8) & 0xFF, b = kBars[i] & 0xFF;
    // A tolerance of 48 per channel absorbs encoding loss and colour conversion error.
    if (std::abs(got.r - r) > 48 || std::abs(got.g - g) > 48 || std::abs(got.b - b) > 48) {
      return ::testing::AssertionFailure()
             << "bar " << i << " at (" << x << ", " << y << ") is " << got.r << "," << got.g << "," << got.b
             << ", expected " << r << "," << g << "," << b;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kilu::capture::testing
