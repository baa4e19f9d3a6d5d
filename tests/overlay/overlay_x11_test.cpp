// The overlay thread on a real X server: a fake game copied under a game's name becomes the
// active window and the panels appear over it, under a launcher's name nothing appears; the hot
// key (sent with XTest) enters editing mode, a panel is dragged with the pointer, the page hears
// of it, and the pixels on the screen are those of the painted panel.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "overlay/overlay_thread.h"
#include "overlay/paint.h"
#include "overlay/pango_text.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"
#include "support/polling.h"

extern char** environ;

namespace kilu::overlay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake game as a child process: its standard input is our pipe (closing it ends the child),
// its first output line the id of its window; each command line is answered with "ok".
class FakeGame {
 public:
  explicit FakeGame(const fs::path& program, std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    lines_ = ::fdopen(out[0], "r");
    if (lines_ && std::fscanf(lines_, "%u", &window_) != 1) window_ = 0;
  }
  ~FakeGame() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (lines_) std::fclose(lines_);
  }
  // Sends one command ("pid", "hidden", "shown", "activate") and waits until it is done.
  bool command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    char answer[8] = {};
    return lines_ && std::fscanf(lines_, "%7s", answer) == 1 && std::string(answer) == "ok";
  }
  FakeGame(const FakeGame&) = delete;
  FakeGame& operator=(const FakeGame&) = delete;
  std::uint32_t window() const { return window_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* lines_ = nullptr;
  std::uint32_t window_ = 0;
};

// The scripts the overlay hands to the page.
struct PageLog {
  std::mutex mutex;
  std::vector<std::string> scripts;
  bool saw(std::string_view part) {
    std::lock_guard lock(mutex);
    for (const auto& s : scripts) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

struct Screen {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  ~Screen() { xcb_disconnect(c); }

  // B, G, R, x bytes of the screen's rectangle.
  std::vector<std::uint8_t> grab(int x, int y, int w, int h) {
    auto* reply =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x),
                                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                                          static_cast<std::uint16_t>(h), ~0u),
                            nullptr);
    if (!reply) return {};
    const auto* data = xcb_get_image_data(reply);
    std::vector<std::uint8_t> out(data, data + xcb_get_image_data_length(reply));
    std::free(reply);
    return out;
  }
  void key(std::uint8_t type, std::uint8_t code) {
    xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  std::uint8_t keycode(std::uint32_t keysym) {
    const auto* setup = xcb_get_setup(c);
    auto* map = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(c, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    std::uint8_t found = 0;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    for (int k = 0; k <= setup->max_keycode - setup->min_keycode && !found; ++k) {
      for (int j = 0; j < per; ++j) {
        if (syms[k * per + j] == keysym) {
          found = static_cast<std::uint8_t>(setup->min_keycode + k);
          break;
        }
      }
    }
    std::free(map);
    return found;
  }
  void pointer(int x, int y) {
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    sync();
  }
  void button(bool down) {
    xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  // Presses the keys in order and releases them in reverse.
  void chord(const std::vector<std::uint32_t>& keysyms) {
    std::vector<std::uint8_t> codes;
    for (auto keysym : keysyms) codes.push_back(keycode(keysym));
    for (auto code : codes) key(XCB_KEY_PRESS, code);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) key(XCB_KEY_RELEASE, *it);
    sync();
  }
  // The screen rectangle of the top-level window with this title, or none.
  std::optional<ScreenRect> window_named(const std::string& title) {
    std::optional<ScreenRect> found;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) return found;
    const auto* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto* name = xcb_get_property_reply(
          c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
      if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                              static_cast<std::size_t>(xcb_get_property_value_length(name))) == title) {
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        if (g) found = ScreenRect{g->x, g->y, g->x + g->width, g->y + g->height};
        std::free(g);
      }
      std::free(name);
    }
    std::free(tree);
    return found;
  }

  void save_png(const fs::path& path) {
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    const auto bgrx = grab(0, 0, w, h);
    if (bgrx.size() < static_cast<std::size_t>(w) * h * 4) return;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto* p = &bgrx[(static_cast<std::size_t>(y) * w + x) * 4];
        row[x * 3] = p[2];
        row[x * 3 + 1] = p[1];
        row[x * 3 + 2] = p[0];
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
  }
};

class OverlayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kilu-overlay-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const fs::path fake = fs::path(std::getenv("KILU_BINARY_DIR")) / "tests/overlay/overlay_fake_game";
    fs::copy_file(fake, dir_ / "cs2", fs::copy_options::overwrite_existing);
    fs::copy_file(fake, dir_ / "epicgameslauncher", fs::copy_options::overwrite_existing);
    before_start();

    queue_ = std::make_shared<OverlayQueue>(kOverlayQueueCapacity);
    wake_ = std::make_shared<const OverlayWake>();
    link_ = OverlayLink{queue_, wake_};
    OverlayPage page;
    page.eval = [log = log_](const std::string& script) {
      std::lock_guard lock(log->mutex);
      log->scripts.push_back(script);
    };
    std::promise<Status> started;
    auto reply = started.get_future();
    thread_ = std::jthread([this, page, &started](std::stop_token stop) {
      overlay_thread_main(
          stop, [&started](Status s) { started.set_value(std::move(s)); },
          OverlayThreadSetup{queue_, wake_, dir_ / "native" / "overlay.json", page});
    });
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(reply.get().ok());
  }
  void TearDown() override {
    link_.send({command::Quit{}, std::nullopt});
    thread_.join();
    fs::remove_all(dir_);
  }

  // Runs before the overlay thread starts.
  virtual void before_start() {}

  // A request as the commands make it: a task of the runtime awaits the thread's answer.
  OverlayReply request(OverlayCommand command) {
    return runtime::testing::run_on(runtime_, link_.request(std::move(command)));
  }

  OverlayState read() {
    auto state = request({command::Read{}, std::nullopt});
    EXPECT_TRUE(state.ok()) << state.message();
    return state ? *state : OverlayState{};
  }
  // Reads the state until `ready` holds or 5 s have passed.
  template <class Ready>
  OverlayState wait_for(Ready ready) {
    OverlayState state;
    polling::until(
        [&] {
          state = read();
          return ready(state);
        },
        5s, 20ms);
    return state;
  }
  void enter_room() {
    Room room;
    room.code = "KILU-ABC123";
    room.people = {Person{"1", "Ana", "", true, false}, Person{"2", "Bruno", "", false, true}};
    room.sources = {Source{"s1", "Tela da Ana"}};
    ASSERT_TRUE(request({command::SetRoom{room}, std::nullopt}).ok());
    ASSERT_TRUE(request({command::MainFocus{false}, std::nullopt}).ok());
  }

  fs::path dir_;
  std::shared_ptr<PageLog> log_ = std::make_shared<PageLog>();
  std::shared_ptr<OverlayQueue> queue_;
  std::shared_ptr<const OverlayWake> wake_;
  OverlayLink link_;
  runtime::Runtime runtime_;
  std::jthread thread_;
  Screen screen_;
};

TEST_F(OverlayX11Test, FollowsAGameButNotALauncher) {
  const OverlayState first = read();
  EXPECT_FALSE(first.game_detected);
  EXPECT_TRUE(first.hotkey_ready);
  EXPECT_TRUE(first.click_through);
  EXPECT_FALSE(first.capture_excluded);
  EXPECT_TRUE(fs::exists(dir_ / "native" / "overlay.json"));
  enter_room();
  {
    FakeGame launcher(dir_ / "epicgameslauncher");
    ASSERT_NE(launcher.window(), 0u);
    std::this_thread::sleep_for(300ms);
    const OverlayState state = read();
    EXPECT_FALSE(state.game_detected);
    EXPECT_FALSE(state.visible);
  }
  FakeGame game(dir_ / "cs2");
  ASSERT_NE(game.window(), 0u);
  const OverlayState state = wait_for([](const OverlayState& s) { return s.game_detected; });
  ASSERT_TRUE(state.game_detected);
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.click_through);
  EXPECT_GT(state.draws, first.draws);
  EXPECT_TRUE(log_->saw("\"gameDetected\":true"));

  // The participants panel on the screen is the painted canvas (no compositor: the screen shows
  // the premultiplied colour).
  PangoTextRenderer text;
  const PaintState paint{state.config,
                         Room{"KILU-ABC123",
                              {Person{"1", "Ana", "", true, false}, Person{"2", "Bruno", "", false, true}},
                              {Source{"s1", "Tela da Ana"}},
                              Controls{}},
                         nullptr,
                         false,
                         Hover{},
                         OpenMenu::none};
  // Drawn at the scale of the screen's DPI.
  const auto* root = xcb_setup_roots_iterator(xcb_get_setup(screen_.c)).data;
  const auto dpi =
      static_cast<unsigned>(std::lround(root->width_in_pixels * 25.4 / root->width_in_millimeters));
  const Canvas expected = paint_participants_panel(paint, overlay_scale(dpi), text);
  // The server may not have drawn yet what the overlay's connection has sent.
  int differing = 0, opaque = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  do {
    const auto shown = screen_.grab(state.config.x, state.config.y, expected.width(), expected.height());
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(expected.width()) * expected.height() * 4);
    differing = opaque = 0;
    for (int y = 0; y < expected.height(); ++y) {
      for (int x = 0; x < expected.width(); ++x) {
        const auto* want = expected.pixel(x, y);
        const auto* got = &shown[(static_cast<std::size_t>(y) * expected.width() + x) * 4];
        if (want[3] != 0) ++opaque;
        if (want[0] != got[0] || want[1] != got[1] || want[2] != got[2]) ++differing;
      }
    }
    if (differing != 0) std::this_thread::sleep_for(50ms);
  } while (differing != 0 && std::chrono::steady_clock::now() < until);
  EXPECT_GT(opaque, 0);
  EXPECT_EQ(differing, 0);
}

TEST_F(OverlayX11Test, HotKeyEntersEditingAndAPanelIsDragged) {
  enter_room();
  FakeGame game(dir_ / "cs2");
  ASSERT_NE(game.window(), 0u);
  ASSERT_TRUE(wait_for([](const OverlayState& s) { return s.game_detected; }).game_detected);

  // Ctrl+Shift+O, the default hot key.
  const std::uint8_t ctrl = screen_.keycode(0xffe3), shift = screen_.keycode(0xffe1),
                     o = screen_.keycode('o');
  ASSERT_TRUE(ctrl && shift && o);
  for (auto code : {ctrl, shift, o}) screen_.key(XCB_KEY_PRESS, code);
  for (auto code : {o, shift, ctrl}) screen_.key(XCB_KEY_RELEASE, code);
  screen_.sync();
  const OverlayState editing = wait_for([](const OverlayState& s) { return s.editing; });
  ASSERT_TRUE(editing.editing);
  EXPECT_TRUE(editing.input_captured);
  EXPECT_FALSE(editing.click_through);
  EXPECT_TRUE(log_->saw("\"editing\":true"));

  // Drag the participants panel by its list (a pixel that shows something), 120 right and 60 down.
  const int x0 = editing.config.x + 10, y0 = editing.config.y + 10;
  screen_.pointer(x0, y0);
  screen_.button(true);
  screen_.pointer(x0 + 60, y0 + 30);
  screen_.pointer(x0 + 120, y0 + 60);
  screen_.button(false);
  const OverlayState moved = wait_for([&](const OverlayState& s) { return s.config.x != editing.config.x; });
  EXPECT_EQ(moved.config.x, editing.config.x + 120);
  EXPECT_EQ(moved.config.y, editing.config.y + 60);
  EXPECT_TRUE(log_->saw("\"x\":" + std::to_string(editing.config.x + 120)));

  if (const char* shot = std::getenv("KILU_OVERLAY_SCREENSHOT")) screen_.save_png(shot);

  // Esc leaves editing mode; the moved panel stays where it was put.
  const std::uint8_t escape = screen_.keycode(0xff1b);
  screen_.key(XCB_KEY_PRESS, escape);
  screen_.key(XCB_KEY_RELEASE, escape);
  screen_.sync();
  const OverlayState left = wait_for([](const OverlayState& s) { return !s.editing; });
  EXPECT_FALSE(left.editing);
  EXPECT_TRUE(left.click_through);
  EXPECT_EQ(left.config.x, moved.config.x);
  EXPECT_EQ(load_overlay_config(dir_ / "native" / "overlay.json").x, moved.config.x);
}

TEST_F(OverlayX11Test, TakenHotKeyIsRefused) {
  // Another client holds Ctrl+Alt+K.
  const std::uint8_t k = screen_.keycode('k');
  ASSERT_TRUE(k);
  xcb_grab_key(screen_.c, 1, screen_.root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, k, XCB_GRAB_MODE_ASYNC,
               XCB_GRAB_MODE_ASYNC);
  screen_.sync();
  Config config = read().config;
  config.modifiers = 3;
  config.key = 'K';
  auto refused = request({command::Configure{config}, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Esse atalho já está em uso. Escolha outro.");
  const OverlayState after = read();
  EXPECT_TRUE(after.hotkey_ready);
  EXPECT_EQ(after.config.key, 79u);
  config.key = 'J';
  auto taken = request({command::Configure{config}, std::nullopt});
  ASSERT_TRUE(taken.ok()) << taken.message();
  EXPECT_EQ(taken->config.key, static_cast<std::uint32_t>('J'));
  EXPECT_TRUE(taken->hotkey_ready);
}

// The three ways out of editing mode on a display without a window manager.
TEST_F(OverlayX11Test, EscapeAltF4AndTheHotKeyEachLeaveEditing) {
  enter_room();
  FakeGame game(dir_ / "cs2");
  ASSERT_TRUE(wait_for([](const OverlayState& s) { return s.game_detected; }).game_detected);
  const std::pair<const char*, std::vector<std::uint32_t>> ways[] = {
      {"Esc", {0xff1b}}, {"Alt+F4", {0xffe9, 0xffc1}}, {"the hot key", {0xffe3, 0xffe1, 'o'}}};
  for (const auto& [name, keys] : ways) {
    screen_.chord({0xffe3, 0xffe1, 'o'});
    ASSERT_TRUE(wait_for([](const OverlayState& s) { return s.editing; }).editing) << name;
    screen_.chord(keys);
    const OverlayState left = wait_for([](const OverlayState& s) { return !s.editing; });
    EXPECT_FALSE(left.editing) << name;
    EXPECT_FALSE(left.input_captured) << name;
    EXPECT_TRUE(left.game_detected) << name;
  }
}

// Every key the settings page records, with every allowed modifier set, is grabbed as the key that
// types its character; a combination another client holds is refused.
TEST_F(OverlayX11Test, EveryRecordableHotKeyIsGrabbedAndATakenOneRefused) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;  // virtual-key code, keysym
  for (std::uint32_t k = '0'; k <= '9'; ++k) keys.emplace_back(k, k);
  for (std::uint32_t k = 'A'; k <= 'Z'; ++k) keys.emplace_back(k, k + 32);
  const std::pair<std::uint32_t, std::uint32_t> punctuation[] = {
      {186, ';'}, {187, '='}, {188, ','},  {189, '-'}, {190, '.'}, {191, '/'},
      {192, '`'}, {219, '['}, {220, '\\'}, {221, ']'}, {222, '\''}};
  keys.insert(keys.end(), std::begin(punctuation), std::end(punctuation));
  // Alt 1, Ctrl 2, Shift 4: each set with Alt or Ctrl.
  const std::uint32_t modifier_sets[] = {1, 2, 3, 5, 6, 7};
  auto x_mods = [](std::uint32_t m) {
    return static_cast<std::uint16_t>(((m & 1) ? XCB_MOD_MASK_1 : 0) | ((m & 2) ? XCB_MOD_MASK_CONTROL : 0) |
                                      ((m & 4) ? XCB_MOD_MASK_SHIFT : 0));
  };
  Config config = read().config;
  for (const auto& [vk, keysym] : keys) {
    const std::uint8_t code = screen_.keycode(keysym);
    ASSERT_NE(code, 0) << vk;
    for (std::uint32_t m : modifier_sets) {
      config.modifiers = m;
      config.key = vk;
      auto answer = request({command::Configure{config}, std::nullopt});
      ASSERT_TRUE(answer.ok()) << vk << " with " << m << ": " << answer.message();
      EXPECT_TRUE(answer->hotkey_ready);
      // The overlay holds exactly this key: another client's grab of it fails.
      xcb_generic_error_t* error =
          xcb_request_check(screen_.c, xcb_grab_key_checked(screen_.c, 1, screen_.root, x_mods(m), code,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      EXPECT_TRUE(error && error->error_code == XCB_ACCESS) << vk << " with " << m;
      if (!error) xcb_ungrab_key(screen_.c, code, screen_.root, x_mods(m));
      std::free(error);
    }
  }

  // Another client holds Ctrl+Alt with a punctuation key: refused, the last hot key stays.
  const std::uint32_t held = read().config.key;
  for (const auto& [vk, keysym] :
       {std::pair<std::uint32_t, std::uint32_t>{219, '['}, {192, '`'}, {222, '\''}}) {
    const std::uint8_t code = screen_.keycode(keysym);
    xcb_grab_key(screen_.c, 1, screen_.root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, code, XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
    screen_.sync();
    config.modifiers = 3;
    config.key = vk;
    auto refused = request({command::Configure{config}, std::nullopt});
    ASSERT_FALSE(refused.ok()) << vk;
    EXPECT_EQ(refused.message(), "Esse atalho já está em uso. Escolha outro.");
    const OverlayState after = read();
    EXPECT_TRUE(after.hotkey_ready);
    EXPECT_EQ(after.config.key, held);
  }
}

// Settings saved with a punctuation hot key (Ctrl+Alt+') start with it grabbed.
class OverlayX11SavedKeyTest : public OverlayX11Test {
 protected:
  void before_start() override {
    Config saved;
    saved.modifiers = 3;
    saved.key = 222;
    save_overlay_config(dir_ / "native" / "overlay.json", saved);
  }
};

TEST_F(OverlayX11SavedKeyTest, StartsWithAPunctuationHotKeyGrabbed) {
  const OverlayState state = read();
  EXPECT_EQ(state.config.key, 222u);
  EXPECT_TRUE(state.hotkey_ready);
  xcb_generic_error_t* error = xcb_request_check(
      screen_.c, xcb_grab_key_checked(screen_.c, 1, screen_.root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                      screen_.keycode('\''), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  EXPECT_TRUE(error && error->error_code == XCB_ACCESS);
  std::free(error);
}

// A game that cannot be recognised when it becomes active (no process id yet) is found by the
// check once a second; one minimised while it stays active hides the panels until it is shown.
TEST_F(OverlayX11Test, ALateGameIsFoundAndAMinimisedOneHides) {
  enter_room();
  FakeGame game(dir_ / "cs2", {"--no-pid"});
  ASSERT_NE(game.window(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(read().game_detected);
  ASSERT_TRUE(game.command("pid"));
  const OverlayState found = wait_for([](const OverlayState& s) { return s.game_detected; });
  EXPECT_TRUE(found.game_detected);
  EXPECT_TRUE(found.visible);
  ASSERT_TRUE(game.command("hidden"));
  const OverlayState hidden = wait_for([](const OverlayState& s) { return !s.game_detected; });
  EXPECT_FALSE(hidden.game_detected);
  EXPECT_FALSE(hidden.visible);
  ASSERT_TRUE(game.command("shown"));
  EXPECT_TRUE(wait_for([](const OverlayState& s) { return s.visible; }).visible);
}

// Two monitors side by side (RandR monitors on the one virtual screen): a game window mostly on the
// right one, reaching 260 pixels into the left, brings the panels, the editing backdrop, the
// toolbar and the reset positions onto the right monitor alone.
TEST_F(OverlayX11Test, TheGamesMonitorHoldsThePanelsBackdropAndToolbar) {
  ASSERT_EQ(std::system("xrandr --setmonitor KILU-L 960/254x1080/286+0+0 screen >/dev/null && "
                        "xrandr --setmonitor KILU-R 960/254x1080/286+960+0 none >/dev/null"),
            0);
  struct Monitors {
    ~Monitors() { (void)std::system("xrandr --delmonitor KILU-R; xrandr --delmonitor KILU-L"); }
  } restore;
  enter_room();
  FakeGame game(dir_ / "cs2", {"700", "0", "1220", "1080"});
  const OverlayState shown = wait_for([](const OverlayState& s) { return s.visible; });
  ASSERT_TRUE(shown.visible);
  EXPECT_GE(shown.config.x, 960);  // pulled onto the game's monitor

  auto reset = request({command::ResetPositions{}, std::nullopt});
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->config.x, 960 + 24);
  EXPECT_EQ(reset->config.y, 100);
  EXPECT_EQ(reset->config.preview_x, 960 + 24);
  EXPECT_EQ(reset->config.preview_y, 1080 - 248);

  auto editing = request({command::Edit{}, std::nullopt});
  ASSERT_TRUE(editing.ok());
  ASSERT_TRUE(editing->editing);
  EXPECT_EQ(screen_.window_named("KILU ajustar sobreposição"), (ScreenRect{960, 0, 1920, 1080}));
  const auto toolbar = screen_.window_named("KILU controles da transmissão");
  ASSERT_TRUE(toolbar);
  const auto* root = xcb_setup_roots_iterator(xcb_get_setup(screen_.c)).data;
  const double s = overlay_scale(
      static_cast<unsigned>(std::lround(root->width_in_pixels * 25.4 / root->width_in_millimeters)));
  EXPECT_EQ(toolbar->top, static_cast<int>(std::lround(16 * s)));
  EXPECT_EQ(toolbar->left, 960 + (960 - (toolbar->right - toolbar->left)) / 2);
  reset = request({command::ResetPositions{}, std::nullopt});
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->config.x, 960 + 24);
  EXPECT_TRUE(request({command::Edit{}, std::nullopt}).ok());
}

}  // namespace
}  // namespace kilu::overlay
