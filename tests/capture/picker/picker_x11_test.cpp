// Window owners and icons read from a real X server (Xvfb), on a pattern window of our own.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capture/picker/png_data_url.h"
#include "capture/picker/x11_window_info.h"
#include "capture/x11_fixtures.h"

namespace kilu::capture {
namespace {

void set_cardinals(std::uint32_t window, const char* name, const char* type_name,
                   const std::vector<std::uint32_t>& v) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto atom = [&](const char* n) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(n), n), nullptr);
    const auto a = reply->atom;
    std::free(reply);
    return a;
  };
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type_name), 32,
                      static_cast<std::uint32_t>(v.size()), v.data());
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

TEST(X11WindowInfo, OwnerProcessAndIconOfAShownWindow) {
  testing::PatternWindow window(10, 10, 320, 180);
  set_cardinals(window.id(), "_NET_WM_PID", "CARDINAL", {4242});
  std::vector<std::uint32_t> icon{16, 16};
  icon.insert(icon.end(), 256, 0xFF336699);
  set_cardinals(window.id(), "_NET_WM_ICON", "CARDINAL", icon);

  EXPECT_EQ(x11_window_pid(window.id()), 4242u);
  const auto pids = x11_top_level_window_pids();
  EXPECT_TRUE(std::find(pids.begin(), pids.end(), 4242u) != pids.end());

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
  set_cardinals(plain.id(), "_NET_WM_WINDOW_TYPE", "ATOM", {utility});
  const auto after = x11_top_level_window_pids();
  EXPECT_TRUE(std::find(after.begin(), after.end(), 4343u) == after.end());
}

}  // namespace
}  // namespace kilu::capture
