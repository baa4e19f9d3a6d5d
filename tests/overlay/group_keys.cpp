// Types key combinations with a keyboard group locked, as a user with a second layout does: locks
// GROUP (1 for the first layout) on the core keyboard, then presses each combination through XTest,
// its keys one after another, released in reverse. The group stays locked afterwards. (xdotool
// locks the group of each keysym it types, group 1 for F4, so it cannot type in a second group.)
//
// Arguments: GROUP COMBINATION..., a combination being keysyms in hexadecimal joined by "+", e.g.
// "ffe3+ffe1+6f" for Ctrl+Shift+O. Each keysym is typed on the key that has it in the first columns
// of the keyboard map (group 1's), the key the user presses whatever the layout.
#include <xcb/xcb.h>
// xcb/xkb.h names a member `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void sync(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

xcb_keycode_t keycode_of(xcb_connection_t* c, xcb_keysym_t keysym) {
  const auto* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
  if (!map) return 0;
  const auto* syms = xcb_get_keyboard_mapping_keysyms(map);
  xcb_keycode_t found = 0;
  for (int column = 0; column < map->keysyms_per_keycode && !found; ++column) {
    for (int k = 0; k < count; ++k) {
      if (syms[k * map->keysyms_per_keycode + column] == keysym) {
        found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
        break;
      }
    }
  }
  std::free(map);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s GROUP [KEYSYM+KEYSYM...]...\n", argv[0]);
    return 2;
  }
  const int group = std::atoi(argv[1]);
  if (group < 1 || group > 4) return 2;
  const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                                &xcb_disconnect);
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c)) return 1;
  auto* use = xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
  const bool xkb = use && use->supported;
  std::free(use);
  if (!xkb) {
    std::fprintf(stderr, "no XKB\n");
    return 1;
  }
  xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, static_cast<std::uint8_t>(group - 1), 0, 0,
                           0);
  sync(c);
  for (int i = 2; i < argc; ++i) {
    std::vector<xcb_keycode_t> codes;
    std::string rest = argv[i];
    while (!rest.empty()) {
      const auto plus = rest.find('+');
      const auto keysym = static_cast<xcb_keysym_t>(std::strtoul(rest.substr(0, plus).c_str(), nullptr, 16));
      const xcb_keycode_t code = keycode_of(c, keysym);
      if (!code) {
        std::fprintf(stderr, "no key for keysym %x\n", keysym);
        return 1;
      }
      codes.push_back(code);
      rest = plus == std::string::npos ? "" : rest.substr(plus + 1);
    }
    for (auto code : codes) xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
      xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync(c);
  }
  return 0;
}
