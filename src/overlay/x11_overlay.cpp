// The overlay's window layer on X11: four override-redirect 32-bit ARGB windows on the overlay
// thread's own connection, XShape input regions (empty for click-through), a key grab on the root
// window for the hot key, the whole keyboard for the backdrop in editing mode, `_NET_ACTIVE_WINDOW`
// for the foreground window, `_NET_WM_PID` for a window's process, RandR monitors clipped by
// `_NET_WORKAREA` for the work area, XInput 2 raw key events to tell a new press of the hot key from
// the server's auto-repeat, XKB for key events that keep the keyboard group apart from the
// modifiers. Every X error is an answer (a vanished window, a taken key), never fatal.
#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>
// xcb/xkb.h names a member `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "overlay/game_proc_linux.h"
#include "overlay/overlay_thread.h"
#include "overlay/pango_text.h"
#include "overlay/sentences.h"

namespace kilu::overlay {
namespace {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

constexpr std::array<const char*, kWindowCount> kTitles = {sentences::kParticipantsTitle,
                                                           sentences::kPinnedTitle, sentences::kBackdropTitle,
                                                           sentences::kToolbarTitle};
constexpr std::uint32_t kBackdropPixel = 0x60000000;  // black at alpha 96, premultiplied
constexpr auto kFramePullPeriod = std::chrono::milliseconds(125);
// The foreground is checked again this often: a game that was not recognisable when it became
// active, or a change no event told us of.
constexpr auto kForegroundRecheck = std::chrono::milliseconds(1000);
constexpr xcb_keysym_t kEscapeKeysym = 0xff1b;
constexpr xcb_keysym_t kF4Keysym = 0xffc1;

// The punctuation keys of a US keyboard, as the settings page records them: virtual-key code and
// the keysym of the character the key types.
constexpr std::array<std::pair<std::uint32_t, xcb_keysym_t>, 11> kPunctuation = {{
    {186, ';'},
    {187, '='},
    {188, ','},
    {189, '-'},
    {190, '.'},
    {191, '/'},
    {192, '`'},
    {219, '['},
    {220, '\\'},
    {221, ']'},
    {222, '\''},
}};

// Windows virtual-key codes of the settings to X keysyms; 0 for a key without one.
xcb_keysym_t keysym_of(std::uint32_t key) {
  if (key >= 0x30 && key <= 0x39) return key;                    // digits
  if (key >= 0x41 && key <= 0x5A) return key + 0x20;             // letters, lower-case keysyms
  if (key >= 0x70 && key <= 0x87) return 0xffbe + (key - 0x70);  // F1 to F24
  if (key >= 0x60 && key <= 0x69) return 0xffb0 + (key - 0x60);  // keypad digits
  if (key == 0x20) return 0x20;
  for (const auto& [code, keysym] : kPunctuation) {
    if (code == key) return keysym;
  }
  return 0;
}

std::uint16_t x_modifiers(std::uint32_t modifiers) {
  std::uint16_t out = 0;
  if (modifiers & 1) out |= XCB_MOD_MASK_1;        // Alt
  if (modifiers & 2) out |= XCB_MOD_MASK_CONTROL;  // Ctrl
  if (modifiers & 4) out |= XCB_MOD_MASK_SHIFT;    // Shift
  if (modifiers & 8) out |= XCB_MOD_MASK_4;        // Super
  return out;
}

// Caps Lock and Num Lock must not stop the hot key.
constexpr std::array<std::uint16_t, 4> kLockVariants = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                        XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// The modifier keys that tell one key combination from another. A key event's state also holds
// the pointer buttons, and players often hold one while they press a key, and, on an XKB-aware
// connection, the keyboard group (the layout the keys type in) in bits 13 and 14; the locks are
// left out as above. Mod5 is then AltGr held down, never a second group.
constexpr std::uint16_t kCombinationModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                                XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

std::uint16_t combination_modifiers(const xcb_key_press_event_t& event) {
  return static_cast<std::uint16_t>(event.state & kCombinationModifiers);
}

class X11Overlay final : public OverlayDisplay {
 public:
  X11Overlay() = default;
  ~X11Overlay() override {
    if (symbols_) xcb_key_symbols_free(symbols_);
    if (!conn_) return;
    for (auto window : windows_) {
      if (window) xcb_destroy_window(conn_, window);
    }
    if (colormap_) xcb_free_colormap(conn_, colormap_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  X11Overlay(const X11Overlay&) = delete;
  X11Overlay& operator=(const X11Overlay&) = delete;

  bool open();
  xcb_connection_t* connection() const { return conn_; }
  int index_of(xcb_window_t window) const {
    for (int i = 0; i < kWindowCount; ++i) {
      if (windows_[static_cast<std::size_t>(i)] == window) return i;
    }
    return -1;
  }
  xcb_window_t root() const { return root_; }
  xcb_atom_t active_atom() const { return net_active_; }
  bool is_hotkey(const xcb_key_press_event_t& event) const {
    return hotkey_code_ && event.detail == hotkey_code_ && combination_modifiers(event) == hotkey_mods_;
  }
  // A press of the hot key that is a new press of its key, not the server's auto-repeat of a held
  // one: one toggle per press. Auto-repeat sends core key events only (a release and a press, or
  // with detectable auto-repeat a press alone), never raw ones; every real press of a key comes as
  // a raw press first. Without raw key events every press counts.
  bool is_new_hotkey_press(const xcb_key_press_event_t& event) {
    if (!is_hotkey(event)) return false;
    if (!xinput_opcode_) return true;
    const bool fresh = unused_presses_.test(event.detail);
    unused_presses_.reset(event.detail);
    return fresh;
  }
  // An extension's event; a raw key event says that a key really went down or up.
  void take_generic_event(const xcb_generic_event_t& event) {
    if (!xinput_opcode_) return;
    const auto& ge = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if (ge.extension != xinput_opcode_) return;
    const auto& raw = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(event);
    if (ge.event_type == XCB_INPUT_RAW_KEY_PRESS) unused_presses_.set(raw.detail & 0xff);
    if (ge.event_type == XCB_INPUT_RAW_KEY_RELEASE) unused_presses_.reset(raw.detail & 0xff);
  }
  bool is_escape(const xcb_key_press_event_t& event) const {
    return escape_code_ && event.detail == escape_code_;
  }
  // Alt+F4, the close request.
  bool is_close(const xcb_key_press_event_t& event) const {
    return f4_code_ && event.detail == f4_code_ && combination_modifiers(event) == XCB_MOD_MASK_1;
  }
  // A change of the watched window's state (minimised or shown again).
  bool is_state_change(const xcb_property_notify_event_t& event) const {
    return event.window == watched_ && watched_ != 0 &&
           (event.atom == net_wm_state_ || event.atom == wm_state_);
  }
  void expose(int index);
  bool frame_timer() const { return frame_timer_; }

  // OverlayDisplay
  WindowId window(int index) const override { return windows_[static_cast<std::size_t>(index)]; }
  std::uint32_t own_pid() const override { return static_cast<std::uint32_t>(::getpid()); }
  void present(int index, const Canvas& canvas, int x, int y, bool input) override;
  void hide(int index) override;
  bool shown(int index) const override { return shown_[static_cast<std::size_t>(index)]; }
  ScreenRect window_rect(int index) const override;
  void move(int index, int x, int y) override;
  void show_backdrop(const ScreenRect& area) override;
  bool grab_hotkey(std::uint32_t modifiers, std::uint32_t key) override;
  void ungrab_hotkey(std::uint32_t modifiers, std::uint32_t key) override;
  WindowId foreground() override;
  void give_foreground(WindowId window) override;
  void take_keyboard(int index) override;
  void grab_pointer(int index) override;
  void release_pointer() override;
  ScreenRect work_area_at(int x, int y) override;
  std::optional<ScreenRect> client_rect(WindowId window) override;
  unsigned dpi(int index) override;
  bool click_through() const override { return click_through_; }
  bool input_captured() override;
  void set_frame_timer(bool on) override { frame_timer_ = on; }

  // GameProbe
  std::optional<GameWindowInfo> window_info(std::uint32_t window) override;
  std::optional<std::string> image_path(std::uint32_t pid) override { return proc_image_path(pid); }
  bool unity_signature(const std::string& path) override { return unity_signature_at(path); }
  bool loaded_graphics_module(std::uint32_t pid) override { return proc_loaded_graphics_module(pid); }

 private:
  xcb_atom_t atom(const char* name);
  xcb_keycode_t keycode_of(xcb_keysym_t keysym);
  void watch(xcb_window_t window);
  std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                       std::uint32_t count);
  void put_canvas(int index);
  void set_input_region(int index, const Canvas* canvas);

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualid_t visual_ = 0;
  xcb_colormap_t colormap_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
  std::array<xcb_window_t, kWindowCount> windows_{};
  std::array<xcb_gcontext_t, kWindowCount> gcs_{};
  std::array<bool, kWindowCount> shown_{};
  std::array<ScreenRect, kWindowCount> rects_{};
  std::array<Canvas, kWindowCount> canvases_{};
  bool click_through_ = true;
  bool frame_timer_ = false;
  bool shape_ = false;
  xcb_keycode_t hotkey_code_ = 0;
  std::uint16_t hotkey_mods_ = 0;
  xcb_keycode_t escape_code_ = 0;
  xcb_keycode_t f4_code_ = 0;
  bool keyboard_grabbed_ = false;
  // XInput 2's major opcode once raw key events are selected (0: not available); the keys
  // pressed for real since their last release that no hot key press has used yet.
  std::uint8_t xinput_opcode_ = 0;
  std::bitset<256> unused_presses_;
  bool randr_monitors_ = false;
  xcb_window_t watched_ = 0;  // the foreground window whose state changes we hear of
  xcb_atom_t net_active_ = 0, net_pid_ = 0, wm_state_ = 0, net_wm_state_ = 0, net_hidden_ = 0, workarea_ = 0,
             net_name_ = 0, utf8_ = 0;
};

// The key of a keysym as the first keyboard group has it: xcb_key_symbols_get_keycode searches the
// keyboard map column by column, and the first two columns are group 1's. The keyboard map does
// not change with the group the user locks, and a key event names the key pressed, so the hot key
// is the same key, Alt+F4 the same F4, whichever layout the user types in.
xcb_keycode_t X11Overlay::keycode_of(xcb_keysym_t keysym) {
  if (!symbols_ || keysym == 0) return 0;
  XcbReply<xcb_keycode_t> codes{xcb_key_symbols_get_keycode(symbols_, keysym)};
  return codes && codes.get()[0] != XCB_NO_SYMBOL ? codes.get()[0] : xcb_keycode_t{0};
}

void X11Overlay::watch(xcb_window_t window) {
  // The root window keeps the interest it has (the active window's changes).
  if (window == root_) window = 0;
  if (window == watched_) return;
  // Only this connection's interest in the other client's window changes.
  if (watched_ != 0 && index_of(watched_) < 0) {
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn_, watched_, XCB_CW_EVENT_MASK, &none);
  }
  watched_ = window;
  if (window != 0 && index_of(window) < 0) {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &mask);
  }
  xcb_flush(conn_);
}

xcb_atom_t X11Overlay::atom(const char* name) {
  auto cookie =
      xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name);
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<std::uint32_t> X11Overlay::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                                 std::uint32_t count) {
  auto cookie = xcb_get_property(conn_, 0, window, property, type, 0, count);
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_, cookie, &error));
  std::free(error);
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  const int n = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<std::uint32_t>(values, values + std::max(n, 0));
}

bool X11Overlay::open() {
  int screen_number = 0;
  conn_ = xcb_connect(nullptr, &screen_number);
  if (!conn_ || xcb_connection_has_error(conn_)) return false;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return false;
  screen_ = it.data;
  root_ = screen_->root;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem && !visual_;
       xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
      if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
        visual_ = visuals.data->visual_id;
        break;
      }
    }
  }
  if (!visual_) return false;
  net_active_ = atom("_NET_ACTIVE_WINDOW");
  net_pid_ = atom("_NET_WM_PID");
  wm_state_ = atom("WM_STATE");
  net_wm_state_ = atom("_NET_WM_STATE");
  net_hidden_ = atom("_NET_WM_STATE_HIDDEN");
  workarea_ = atom("_NET_WORKAREA");
  net_name_ = atom("_NET_WM_NAME");
  utf8_ = atom("UTF8_STRING");
  const auto* shape = xcb_get_extension_data(conn_, &xcb_shape_id);
  shape_ = shape && shape->present;
  // Without XKB-awareness the server folds a second keyboard group into the modifiers of every key
  // event (group 2 arrives as Mod5), and the hot key or Alt+F4 would read as another combination
  // whenever the user types in a second layout. An XKB-aware connection gets the group in bits of
  // its own; a server without XKB has no groups to fold.
  if (const auto* xkb = xcb_get_extension_data(conn_, &xcb_xkb_id); xkb && xkb->present) {
    std::free(xcb_xkb_use_extension_reply(
        conn_, xcb_xkb_use_extension(conn_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  }
  symbols_ = xcb_key_symbols_alloc(conn_);
  escape_code_ = keycode_of(kEscapeKeysym);
  f4_code_ = keycode_of(kF4Keysym);
  // Monitors need RandR 1.5.
  if (const auto* randr = xcb_get_extension_data(conn_, &xcb_randr_id); randr && randr->present) {
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
    randr_monitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
  }

  // Raw key events reach every client that selects them on the root window, whoever has the
  // keyboard or its focus (XInput 2.1 and later), so no real release or press goes unseen.
  if (const auto* xinput = xcb_get_extension_data(conn_, &xcb_input_id); xinput && xinput->present) {
    XcbReply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr));
    if (version &&
        (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1))) {
      struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
      } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
      XcbReply<xcb_generic_error_t> error{
          xcb_request_check(conn_, xcb_input_xi_select_events_checked(conn_, root_, 1, &mask.head))};
      if (!error) xinput_opcode_ = xinput->major_opcode;
    }
  }

  colormap_ = xcb_generate_id(conn_);
  xcb_create_colormap(conn_, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, visual_);
  const std::uint32_t pid = own_pid();
  for (int i = 0; i < kWindowCount; ++i) {
    const xcb_window_t window = xcb_generate_id(conn_);
    const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                               XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
    const std::uint32_t values[] = {i == kBackdropWindow ? kBackdropPixel : 0u, 0u, 1u,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                        XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_KEY_PRESS,
                                    colormap_};
    auto cookie = xcb_create_window_checked(conn_, 32, window, root_, 24, 100, 290, 100, 0,
                                            XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_, mask, values);
    if (XcbReply<xcb_generic_error_t> error{xcb_request_check(conn_, cookie)}; error) return false;
    windows_[static_cast<std::size_t>(i)] = window;
    rects_[static_cast<std::size_t>(i)] = {24, 100, 24 + 290, 100 + 100};
    const std::string title = kTitles[static_cast<std::size_t>(i)];
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, net_name_, utf8_, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, net_pid_, XCB_ATOM_CARDINAL, 32, 1, &pid);
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, window, 0, nullptr);
    gcs_[static_cast<std::size_t>(i)] = gc;
    // Outside editing mode every click passes through the panels.
    if (i != kBackdropWindow) set_input_region(i, nullptr);
  }
  const std::uint32_t root_mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &root_mask);
  xcb_flush(conn_);
  return true;
}

void X11Overlay::set_input_region(int index, const Canvas* canvas) {
  if (!shape_) return;
  const xcb_window_t window = windows_[static_cast<std::size_t>(index)];
  std::vector<xcb_rectangle_t> rects;
  if (canvas) {
    // Runs of non-transparent pixels, row by row: the panels take the mouse only where they show.
    for (int y = 0; y < canvas->height(); ++y) {
      int x = 0;
      while (x < canvas->width()) {
        while (x < canvas->width() && canvas->pixel(x, y)[3] == 0) ++x;
        const int start = x;
        while (x < canvas->width() && canvas->pixel(x, y)[3] != 0) ++x;
        if (x > start) {
          rects.push_back({static_cast<std::int16_t>(start), static_cast<std::int16_t>(y),
                           static_cast<std::uint16_t>(x - start), 1});
        }
      }
    }
  }
  xcb_shape_rectangles(conn_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                       static_cast<std::uint32_t>(rects.size()), rects.data());
  if (index == kParticipantsWindow) click_through_ = canvas == nullptr;
}

void X11Overlay::put_canvas(int index) {
  const Canvas& canvas = canvases_[static_cast<std::size_t>(index)];
  if (canvas.width() <= 0 || canvas.height() <= 0) return;
  const std::size_t row = static_cast<std::size_t>(canvas.width()) * 4;
  const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(conn_)) * 4 - 64;
  const int rows_per_put = std::max<int>(1, static_cast<int>(limit / row));
  for (int y = 0; y < canvas.height(); y += rows_per_put) {
    const int rows = std::min(rows_per_put, canvas.height() - y);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, windows_[static_cast<std::size_t>(index)],
                  gcs_[static_cast<std::size_t>(index)], static_cast<std::uint16_t>(canvas.width()),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, 32,
                  static_cast<std::uint32_t>(row * static_cast<std::size_t>(rows)), canvas.pixel(0, y));
  }
}

void X11Overlay::present(int index, const Canvas& canvas, int x, int y, bool input) {
  if (canvas.width() <= 0 || canvas.height() <= 0) return;
  const auto i = static_cast<std::size_t>(index);
  canvases_[i] = canvas;
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                  static_cast<std::uint32_t>(canvas.width()),
                                  static_cast<std::uint32_t>(canvas.height()), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(conn_, windows_[i],
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                       values);
  rects_[i] = {x, y, x + canvas.width(), y + canvas.height()};
  set_input_region(index, input ? &canvases_[i] : nullptr);
  if (!shown_[i]) xcb_map_window(conn_, windows_[i]);
  shown_[i] = true;
  put_canvas(index);
  xcb_flush(conn_);
}

void X11Overlay::expose(int index) {
  if (index != kBackdropWindow) put_canvas(index);
  xcb_flush(conn_);
}

void X11Overlay::hide(int index) {
  const auto i = static_cast<std::size_t>(index);
  if (index == kBackdropWindow && keyboard_grabbed_) {
    xcb_ungrab_keyboard(conn_, XCB_CURRENT_TIME);
    keyboard_grabbed_ = false;
  }
  if (!shown_[i]) return;
  xcb_unmap_window(conn_, windows_[i]);
  shown_[i] = false;
  xcb_flush(conn_);
}

ScreenRect X11Overlay::window_rect(int index) const {
  return rects_[static_cast<std::size_t>(index)];
}

void X11Overlay::move(int index, int x, int y) {
  const auto i = static_cast<std::size_t>(index);
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(conn_, windows_[i], XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  ScreenRect& r = rects_[i];
  r = {x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
  xcb_flush(conn_);
}

void X11Overlay::show_backdrop(const ScreenRect& area) {
  const auto i = static_cast<std::size_t>(kBackdropWindow);
  const std::uint32_t values[] = {static_cast<std::uint32_t>(area.left), static_cast<std::uint32_t>(area.top),
                                  static_cast<std::uint32_t>(std::max(1, area.right - area.left)),
                                  static_cast<std::uint32_t>(std::max(1, area.bottom - area.top)),
                                  XCB_STACK_MODE_ABOVE};
  xcb_configure_window(conn_, windows_[i],
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                       values);
  rects_[i] = area;
  xcb_map_window(conn_, windows_[i]);
  shown_[i] = true;
  xcb_flush(conn_);
}

bool X11Overlay::grab_hotkey(std::uint32_t modifiers, std::uint32_t key) {
  const xcb_keycode_t code = keycode_of(keysym_of(key));
  if (!code) return false;
  const std::uint16_t mods = x_modifiers(modifiers);
  std::vector<std::uint16_t> taken;
  bool refused = false;
  for (std::uint16_t lock : kLockVariants) {
    auto cookie = xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(mods | lock), code,
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // BadAccess: another client holds this combination.
    if (XcbReply<xcb_generic_error_t> error{xcb_request_check(conn_, cookie)}; error) {
      refused = true;
      break;
    }
    taken.push_back(static_cast<std::uint16_t>(mods | lock));
  }
  if (refused) {
    for (std::uint16_t m : taken) xcb_ungrab_key(conn_, code, root_, m);
    xcb_flush(conn_);
    return false;
  }
  hotkey_code_ = code;
  hotkey_mods_ = mods;
  return true;
}

void X11Overlay::ungrab_hotkey(std::uint32_t modifiers, std::uint32_t key) {
  const xcb_keycode_t code = keycode_of(keysym_of(key));
  if (!code) return;
  const std::uint16_t mods = x_modifiers(modifiers);
  for (std::uint16_t lock : kLockVariants) {
    xcb_ungrab_key(conn_, code, root_, static_cast<std::uint16_t>(mods | lock));
  }
  if (hotkey_code_ == code && hotkey_mods_ == mods) hotkey_code_ = 0;
  xcb_flush(conn_);
}

WindowId X11Overlay::foreground() {
  const auto values = cardinals(root_, net_active_, XCB_ATOM_WINDOW, 1);
  const WindowId active = values.empty() ? 0 : values.front();
  // A window manager may keep a minimised window active: its state tells.
  watch(active);
  return active;
}

void X11Overlay::give_foreground(WindowId window) {
  // Ask the window manager, and hand the keyboard back ourselves for a display without one.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = net_active_;
  message.data.data32[0] = 2;  // from a pager-like tool
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_flush(conn_);
}

void X11Overlay::take_keyboard(int index) {
  const xcb_window_t window = windows_[static_cast<std::size_t>(index)];
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  // The whole keyboard, as the foreground window has it: Esc and Alt+F4 come to us and not to
  // the window manager's key bindings or the game, whatever the window manager then focuses.
  XcbReply<xcb_grab_keyboard_reply_t> grab(xcb_grab_keyboard_reply(
      conn_, xcb_grab_keyboard(conn_, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr));
  keyboard_grabbed_ = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
  xcb_flush(conn_);
}

void X11Overlay::grab_pointer(int index) {
  auto cookie =
      xcb_grab_pointer(conn_, 0, windows_[static_cast<std::size_t>(index)],
                       XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
                       XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
  std::free(xcb_grab_pointer_reply(conn_, cookie, nullptr));
}

void X11Overlay::release_pointer() {
  xcb_ungrab_pointer(conn_, XCB_CURRENT_TIME);
  xcb_flush(conn_);
}

ScreenRect X11Overlay::work_area_at(int x, int y) {
  ScreenRect monitor{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
  if (randr_monitors_) {
    XcbReply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
    std::vector<ScreenRect> rects;
    if (monitors) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        if (m->width > 0 && m->height > 0) rects.push_back({m->x, m->y, m->x + m->width, m->y + m->height});
      }
    }
    monitor = pick_monitor(rects, x, y).value_or(monitor);
  }
  // The desktop's work area (without panels and docks) cuts the monitor.
  const auto area = cardinals(root_, workarea_, XCB_ATOM_CARDINAL, 4);
  if (area.size() >= 4 && area[2] > 0 && area[3] > 0) {
    const int left = static_cast<std::int32_t>(area[0]), top = static_cast<std::int32_t>(area[1]);
    const ScreenRect cut{std::max(monitor.left, left), std::max(monitor.top, top),
                         std::min(monitor.right, left + static_cast<int>(area[2])),
                         std::min(monitor.bottom, top + static_cast<int>(area[3]))};
    if (cut.right > cut.left && cut.bottom > cut.top) return cut;
  }
  return monitor;
}

std::optional<ScreenRect> X11Overlay::client_rect(WindowId window) {
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), &error));
  std::free(error);
  if (!geometry) return std::nullopt;
  XcbReply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), &error));
  std::free(error);
  if (!at) return std::nullopt;
  return ScreenRect{at->dst_x, at->dst_y, at->dst_x + geometry->width, at->dst_y + geometry->height};
}

unsigned X11Overlay::dpi(int) {
  if (screen_->width_in_millimeters == 0) return 96;
  return static_cast<unsigned>(
      std::lround(screen_->width_in_pixels * 25.4 / static_cast<double>(screen_->width_in_millimeters)));
}

bool X11Overlay::input_captured() {
  if (keyboard_grabbed_) return true;
  XcbReply<xcb_get_input_focus_reply_t> focus(
      xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  return focus && index_of(focus->focus) >= 0;
}

std::optional<GameWindowInfo> X11Overlay::window_info(std::uint32_t window) {
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), &error));
  std::free(error);
  if (!attributes) return std::nullopt;
  GameWindowInfo info;
  info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  const auto pid = cardinals(window, net_pid_, XCB_ATOM_CARDINAL, 1);
  info.pid = pid.empty() ? 0 : pid.front();
  const auto state = cardinals(window, wm_state_, wm_state_, 1);
  info.minimized = !state.empty() && state.front() == 3;  // IconicState
  for (auto value : cardinals(window, net_wm_state_, XCB_ATOM_ATOM, 32)) {
    if (value == net_hidden_) info.minimized = true;
  }
  auto cookie = xcb_get_property(conn_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 128);
  XcbReply<xcb_get_property_reply_t> klass(xcb_get_property_reply(conn_, cookie, &error));
  std::free(error);
  if (klass && klass->format == 8) {
    // WM_CLASS holds the instance name and then the class name, each ended by a zero byte.
    const auto* text = static_cast<const char*>(xcb_get_property_value(klass.get()));
    const std::string both(text, static_cast<std::size_t>(xcb_get_property_value_length(klass.get())));
    const auto end = both.find('\0');
    if (end != std::string::npos) {
      const auto rest = both.substr(end + 1);
      info.window_class = rest.substr(0, rest.find('\0'));
    }
  }
  return info;
}

void serve_event(X11Overlay& x11, OverlayContext& ctx, xcb_generic_event_t* event) {
  switch (event->response_type & 0x7f) {
    case 0:
      return;  // an X error: its request simply had no effect
    case XCB_GE_GENERIC:
      x11.take_generic_event(*event);
      return;
    case XCB_PROPERTY_NOTIFY: {
      const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if ((e->window == x11.root() && e->atom == x11.active_atom()) || x11.is_state_change(*e)) {
        track_foreground(ctx);
      }
      return;
    }
    case XCB_KEY_PRESS: {
      const auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);
      if (x11.is_hotkey(*e)) {
        if (x11.is_new_hotkey_press(*e)) on_overlay_hotkey(ctx);
      } else if (x11.is_escape(*e)) {
        on_overlay_escape(ctx);
      } else if (x11.is_close(*e)) {
        on_overlay_close(ctx);
      }
      return;
    }
    case XCB_BUTTON_PRESS: {
      const auto* e = reinterpret_cast<xcb_button_press_event_t*>(event);
      if (e->detail == 1)
        on_overlay_button_press(ctx, x11.index_of(e->event), e->event_x, e->event_y, e->root_x, e->root_y);
      return;
    }
    case XCB_BUTTON_RELEASE: {
      const auto* e = reinterpret_cast<xcb_button_release_event_t*>(event);
      if (e->detail == 1) on_overlay_button_release(ctx);
      return;
    }
    case XCB_MOTION_NOTIFY: {
      const auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(event);
      on_overlay_motion(ctx, x11.index_of(e->event), e->event_x, e->event_y, e->root_x, e->root_y);
      return;
    }
    case XCB_LEAVE_NOTIFY: {
      const auto* e = reinterpret_cast<xcb_leave_notify_event_t*>(event);
      const int index = x11.index_of(e->event);
      if (index >= 0) on_overlay_leave(ctx, index);
      return;
    }
    case XCB_EXPOSE: {
      const auto* e = reinterpret_cast<xcb_expose_event_t*>(event);
      const int index = x11.index_of(e->window);
      if (index >= 0 && e->count == 0) x11.expose(index);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void overlay_thread_main(std::stop_token stop, const std::function<void(Status)>& reply,
                         OverlayThreadSetup setup) {
  struct CloseQueue {
    std::shared_ptr<OverlayQueue> queue;
    ~CloseQueue() {
      if (queue) queue->close();
    }
  } close_queue{setup.commands};
  if (!setup.commands || !setup.wake || !setup.wake->valid()) {
    reply(Error(sentences::kCannotCreate));
    return;
  }
  X11Overlay x11;
  if (!x11.open()) {
    reply(Error(sentences::kCannotCreate));
    return;
  }
  PangoTextRenderer text;
  OverlayContext ctx(x11, std::move(setup.page), text, setup.settings_path);
  ctx.config = load_overlay_config(setup.settings_path);
  start_overlay(ctx);
  std::stop_callback wake_on_stop(stop, [wake = setup.wake] { wake->post(); });
  reply(ok_status());

  auto next_pull = std::chrono::steady_clock::now() + kFramePullPeriod;
  auto next_check = std::chrono::steady_clock::now() + kForegroundRecheck;
  const int xfd = xcb_get_file_descriptor(x11.connection());
  while (!ctx.quit && !stop.stop_requested()) {
    while (!ctx.quit) {
      XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(x11.connection()));
      if (!event) break;
      serve_event(x11, ctx, event.get());
    }
    if (xcb_connection_has_error(x11.connection())) break;
    if (ctx.quit) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_check) {
      track_foreground(ctx);
      now = std::chrono::steady_clock::now();
      next_check = now + kForegroundRecheck;
    }
    auto wake_at = next_check;
    if (x11.frame_timer()) {
      if (now >= next_pull) {
        on_overlay_frame_timer(ctx);
        next_pull = now + kFramePullPeriod;
      }
      wake_at = std::min(wake_at, next_pull);
    } else {
      next_pull = now + kFramePullPeriod;
    }
    const int timeout =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now).count() + 1);
    std::array<pollfd, 2> fds{pollfd{xfd, POLLIN, 0}, pollfd{setup.wake->fd(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[1].revents & POLLIN) {
      setup.wake->clear();
      // One wake-up serves every queued command.
      while (auto command = setup.commands->try_receive()) apply_overlay_command(ctx, std::move(*command));
    }
  }
}

}  // namespace kilu::overlay
