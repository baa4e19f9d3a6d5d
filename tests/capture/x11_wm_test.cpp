// Window capture under a real window manager (openbox): the client window sits inside the
// manager's frame, the manager sets WM_STATE, and minimising goes through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "capture/avcodec_encoder.h"
#include "capture/broadcast.h"
#include "capture/x11/x11_capture.h"
#include "capture/x11_fixtures.h"
#include "support/polling.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;
using testing::Decoder;
using testing::PatternWindow;
using testing::shows_bars;

constexpr auto kPatience = 20s;

// One connection held for the run keeps Xvfb from resetting; the window manager runs throughout.
class ManagedScreen : public ::testing::Environment {
 public:
  void SetUp() override {
    connection_ = xcb_connect(nullptr, nullptr);
    manager_ = std::make_unique<testing::WindowManager>();
    std::this_thread::sleep_for(1s);
  }
  void TearDown() override {
    manager_.reset();
    xcb_disconnect(connection_);
  }
  static bool manager_running() { return manager_ && manager_->running(); }

 private:
  xcb_connection_t* connection_ = nullptr;
  static inline std::unique_ptr<testing::WindowManager> manager_;
};
[[maybe_unused]] const auto* const kManagedScreen = ::testing::AddGlobalTestEnvironment(new ManagedScreen);

TEST(X11CaptureUnderAWindowManager, ClientInsideItsFrameIsListedCapturedMinimisedAndRestored) {
  ASSERT_TRUE(ManagedScreen::manager_running()) << "openbox did not start";
  const auto backend = make_platform_capture_backend();
  PatternWindow window(200, 150, 640, 360, false, false);
  window.set_title("Janela de teste");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_disconnect(c);
  ASSERT_TRUE(polling::until([&] { return window.parent() != root && window.wm_state() == 1u; }, kPatience))
      << "openbox did not manage the window: parent " << window.parent() << " root " << root << " state "
      << window.wm_state().value_or(99);
  const std::uint32_t frame = window.parent();

  // Listed as the client window, not as the manager's frame, at the client's own place.
  auto windows = backend->list_windows();
  ASSERT_TRUE(windows) << windows.message();
  const auto listed = std::find_if(windows->begin(), windows->end(),
                                   [&](const WindowSource& w) { return w.id == window.id(); });
  ASSERT_NE(listed, windows->end());
  EXPECT_EQ(listed->title, "Janela de teste");
  const auto [x, y] = window.screen_position();
  EXPECT_EQ(listed->rect, (ScreenRect{x, y, 640, 360}));
  EXPECT_TRUE(
      std::none_of(windows->begin(), windows->end(), [&](const WindowSource& w) { return w.id == frame; }));

  // Captured inside its frame: the client's picture only, decoded back.
  Broadcast b(VideoOptions{1080, 30, 2'000'000});
  b.set_codec_wanted(CodecKind::h264, true);
  const Status started = b.start(*backend, {{true, window.id()}, false}, open_video_encoder);
  ASSERT_TRUE(started) << started.message();
  Decoder h264("h264");
  std::optional<testing::Picture> picture;
  ASSERT_TRUE(polling::until(
      [&] {
        auto packet = b.video_queue()->receive_until(Clock::now() + 1s);
        if (packet) picture = h264.decode(*packet->data);
        return picture.has_value();
      },
      kPatience));
  EXPECT_EQ(picture->width, 640);
  EXPECT_EQ(picture->height, 360);
  // The manager's decorations stay outside: the client's own bars fill the picture.
  EXPECT_TRUE(shows_bars(*picture, 180, 640));

  // Minimised through the manager (WM_STATE iconic): encoding stops.
  window.iconify_through_wm();
  ASSERT_TRUE(polling::until([&] { return b.source_minimised(); }, kPatience));
  EXPECT_EQ(window.wm_state(), 3u);
  while (b.video_queue()->receive_until(Clock::now() + 1s)) {
  }
  EXPECT_FALSE(b.video_queue()->receive_until(Clock::now() + 2s));

  // Restored: encoding resumes.
  window.map();
  ASSERT_TRUE(polling::until([&] { return !b.source_minimised(); }, kPatience));
  EXPECT_TRUE(b.video_queue()->receive_until(Clock::now() + kPatience));

  window.destroy();
  ASSERT_TRUE(polling::until([&] { return b.ended(); }, kPatience));
  EXPECT_FALSE(b.take_error());
}

}  // namespace
}  // namespace kilu::capture
