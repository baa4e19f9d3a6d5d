// Window owners and icons read from a real X server (Xvfb), on a pattern window of our own.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/picker/picker_linux.h"
#include "capture/picker/png_data_url.h"
#include "capture/picker/x11_window_info.h"
#include "capture/x11/x11_capture.h"
#include "capture/x11_fixtures.h"

// Passed to posix_spawn so that the child sleep inherits this process's environment.
extern char** environ;

namespace kilu::capture {
namespace {

// Holds one connection for the whole run: Xvfb resets itself whenever its last client leaves, and
// a window made during that reset would fail.
class KeepServer : public ::testing::Environment {
 public:
  // A null display name makes xcb use the DISPLAY environment variable, as every connection in
  // this file does.
  void SetUp() override { c_ = xcb_connect(nullptr, nullptr); }
  void TearDown() override { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_ = nullptr;
};
// gtest takes ownership of the environment. Registering at namespace scope makes it run before any
// test.
[[maybe_unused]] auto* const keep_server = ::testing::AddGlobalTestEnvironment(new KeepServer);

// Replaces a 32-bit-format property on a window through a fresh connection. Interning with
// only_if_exists 0 creates atoms the server does not yet know.
void set_cardinals(std::uint32_t window, const char* name, const char* type_name,
                   const std::vector<std::uint32_t>& v) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto atom = [&](const char* n) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(n), n), nullptr);
    const auto a = reply->atom;
    std::free(reply);
    return a;
  };
  // The count is the number of 32-bit elements in v, not bytes.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type_name), 32,
                      static_cast<std::uint32_t>(v.size()), v.data());
  // xcb buffers requests, so waiting for this round-trip reply makes the server handle the
  // property change before the connection closes, and the next read sees it.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

TEST(X11WindowInfo, OwnerProcessAndIconOfAShownWindow) {
  testing::PatternWindow window(10, 10, 320, 180);
  // The property is read back by x11_window_pid and, in the listings below, names the window's
  // owner.
  set_cardinals(window.id(), "_NET_WM_PID", "CARDINAL", {4242});
  std::vector<std::uint32_t> icon{16, 16};
  icon.insert(icon.end(), 256, 0xFF336699);
  set_cardinals(window.id(), "_NET_WM_ICON", "CARDINAL", icon);

  EXPECT_EQ(x11_window_pid(window.id()), 4242u);
  EXPECT_FALSE(x11_window_minimised(window.id()));

  // The only icon is 16x16, below 32, so it is enlarged to 32x32. ARGB 0xFF336699 becomes RGBA
  // {0x33,0x66,0x99,0xFF}.
  const auto url = x11_window_icon(window.id());
  ASSERT_TRUE(url);
  const auto image = decode_png_data_url(*url);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  EXPECT_EQ((std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4)),
            (std::vector<std::uint8_t>{0x33, 0x66, 0x99, 0xFF}));

  // A window without an icon, and one shown as a utility window.
  testing::PatternWindow plain(400, 10, 100, 100);
  set_cardinals(plain.id(), "_NET_WM_PID", "CARDINAL", {4343});
  EXPECT_FALSE(x11_window_icon(plain.id()));
  std::uint32_t utility = 0;
  {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 29, "_NET_WM_WINDOW_TYPE_UTILITY"), nullptr);
    utility = reply->atom;
    std::free(reply);
    xcb_disconnect(c);
  }
  // Neither window has a type yet, so both count, and their pids come back in the order the ids
  // were given.
  EXPECT_EQ(x11_application_window_pids({window.id(), plain.id()}), (std::vector<std::uint32_t>{4242, 4343}));
  set_cardinals(plain.id(), "_NET_WM_WINDOW_TYPE", "ATOM", {utility});
  // Once a type property is set on the second window, only the first window's pid remains.
  EXPECT_EQ(x11_application_window_pids({window.id(), plain.id()}), (std::vector<std::uint32_t>{4242}));
}

// Atoms belong to the server, so the value stays valid after this short-lived connection closes.
std::uint32_t intern(const char* name) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const std::uint32_t atom = reply->atom;
  std::free(reply);
  xcb_disconnect(c);
  return atom;
}

// The picker's listing: managed application windows only, topmost first, each with its title,
// owner and icon; a toolbar, a utility window and a window no manager manages are left out.
TEST(X11PickerWindows, ApplicationWindowsTopmostFirstWithOwnersAndIcons) {
  testing::PatternWindow editor(10, 10, 200, 120);
  editor.set_title("Editor");
  set_cardinals(editor.id(), "_NET_WM_PID", "CARDINAL", {4242});
  std::vector<std::uint32_t> icon{16, 16};
  icon.insert(icon.end(), 256, 0xFF336699);
  set_cardinals(editor.id(), "_NET_WM_ICON", "CARDINAL", icon);
  testing::PatternWindow toolbar(220, 10, 200, 40);
  toolbar.set_title("Ferramentas");
  set_cardinals(toolbar.id(), "_NET_WM_WINDOW_TYPE", "ATOM", {intern("_NET_WM_WINDOW_TYPE_TOOLBAR")});
  testing::PatternWindow utility(220, 60, 200, 40);
  utility.set_title("Paleta");
  set_cardinals(utility.id(), "_NET_WM_WINDOW_TYPE", "ATOM",
                {intern("_NET_WM_WINDOW_TYPE_UTILITY"), intern("_NET_WM_WINDOW_TYPE_NORMAL")});
  testing::PatternWindow unmanaged(440, 10, 200, 120, false, false);
  unmanaged.set_title("Sem gerenciador");
  testing::PatternWindow dialog(660, 10, 200, 120);
  dialog.set_title("Salvar como");
  set_cardinals(dialog.id(), "_NET_WM_WINDOW_TYPE", "ATOM", {intern("_NET_WM_WINDOW_TYPE_DIALOG")});

  // Expected order is dialog, then editor. The toolbar and the utility window are dropped, the
  // utility one despite its NORMAL fallback, as in the window-type cases.
  auto listed = x11_picker_windows();
  ASSERT_TRUE(listed) << listed.message();
  std::vector<std::string> titles;
  for (const auto& w : *listed) titles.push_back(w.source.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Salvar como", "Editor"}));
  const auto& shown = listed->back();
  EXPECT_EQ(shown.source.id, editor.id());
  EXPECT_EQ(shown.pid, 4242u);
  ASSERT_TRUE(shown.icon);
  EXPECT_TRUE(decode_png_data_url(*shown.icon));
  // The dialog got no _NET_WM_PID or _NET_WM_ICON, so its entry carries neither.
  EXPECT_FALSE(listed->front().pid);
  EXPECT_FALSE(listed->front().icon);
}

// The bar colours of the pattern window across a decoded thumbnail's middle row.
void expect_bars(const RgbaImage& image) {
  for (std::size_t bar = 0; bar < testing::kBars.size(); ++bar) {
    // Samples x = (2*bar+1)*width/16 on the middle row. For a 100-wide thumbnail that is x=6 for
    // bar 0 and x=18 for bar 1. Colours are packed as 0xRRGGBB and allowed ±4, while alpha must be
    // exactly 255.
    const auto x = static_cast<std::uint32_t>((2 * bar + 1) * image.width / 16);
    const auto* p = &image.rgba[(std::size_t{image.height / 2} * image.width + x) * 4];
    const auto rgb = testing::kBars[bar];
    EXPECT_NEAR(p[0], (rgb >> 16) & 0xFF, 4) << "bar " << bar;
    EXPECT_NEAR(p[1], (rgb >> 8) & 0xFF, 4) << "bar " << bar;
    EXPECT_NEAR(p[2], rgb & 0xFF, 4) << "bar " << bar;
    EXPECT_EQ(p[3], 255);
  }
}

TEST(X11Thumbnail, WindowsAndMonitorsShrinkIntoPngs) {
  struct Case {
    int width, height;
    std::uint32_t thumb_width, thumb_height;
  };
  // The expected sizes follow thumbnail_size: 640x360 gives 256x144, 300x100 gives 256x84, and
  // 100x60 is kept as is.
  for (auto c : {Case{640, 360, 256, 144}, Case{300, 100, 256, 84}, Case{100, 60, 100, 60}}) {
    testing::PatternWindow window(50, 50, c.width, c.height);
    const auto url = grab_platform_thumbnail({true, window.id()});
    ASSERT_TRUE(url) << c.width << "x" << c.height;
    const auto image = decode_png_data_url(*url);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.thumb_width);
    EXPECT_EQ(image->height, c.thumb_height);
    expect_bars(*image);
  }

  // A 1920x1080 pattern window at the origin fills the screen, so the monitor thumbnail also shows
  // the bars. The 256x144 expected below holds for a 16:9 screen.
  testing::PatternWindow fullscreen(0, 0, 1920, 1080);
  auto monitors = make_platform_capture_backend()->list_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  const auto url = grab_platform_thumbnail({false, monitors->front().id});
  ASSERT_TRUE(url);
  const auto image = decode_png_data_url(*url);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 144u);
  expect_bars(*image);
}

TEST(X11Thumbnail, MinimisedOrUnknownWindowsGiveNothingAtOnce) {
  testing::PatternWindow window(50, 50, 320, 180);
  window.minimise();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(grab_platform_thumbnail({true, window.id()}));
  EXPECT_FALSE(grab_platform_thumbnail({true, 0x7FFFFF}));
  // Both refusals together must take under 500 ms, so neither waits for a frame before giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(LinuxAudioApps, ListsWindowOwnersButNotTheProgramItself) {
  pid_t sleeper = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  // A running process whose pid a window can name. It is killed and reaped only after the listing,
  // so it is alive while the list is built.
  ASSERT_EQ(posix_spawn(&sleeper, sleep_path, nullptr, nullptr, argv, environ), 0);
  testing::PatternWindow theirs(10, 10, 100, 100);
  set_cardinals(theirs.id(), "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(sleeper)});
  testing::PatternWindow ours(200, 10, 100, 100);
  // A window owned by the test program itself must not put the program in the list.
  set_cardinals(ours.id(), "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(::getpid())});

  auto list = audio::list_audio_apps_blocking(linux_audio_app_sources(
      []() -> Result<audio::ExclusionSet> { return audio::ExclusionSet{"gone.exe"}; }));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  ASSERT_TRUE(list.ok()) << list.message();
  std::vector<std::string> ids;
  for (const auto& app : *list) ids.push_back(app.id);
  // sleep.exe is the spawned sleeper's executable name with ".exe" added. gone.exe comes from the
  // exclusions and discord.exe is always present. The test program's own name is absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"discord.exe", "gone.exe", "sleep.exe"}));
}

}  // namespace
}  // namespace kilu::capture
