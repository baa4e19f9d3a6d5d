// CaptureHandler without a platform: admission order, converter pool rotation, rebuilds; and the
// cursor composer's drawing.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "capture/capture_handler.h"
#include "capture/cursor_composer.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  BroadcastState state{VideoOptions{16, 60, 1'000'000}};
  std::unique_ptr<CaptureHandler> handler;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 32 * 4, 128);
  Duration clock{1s};

  explicit Fixture(bool is_window = false)
      : handler(std::make_unique<CaptureHandler>(state, std::make_shared<FrameSlot>(), is_window)) {}
  DesktopFrame picture(std::uint32_t w = 64, std::uint32_t h = 32) {
    DesktopFrame f;
    f.width = w;
    f.height = h;
    f.data = pixels.data();
    f.stride = static_cast<int>(w * 4);
    return f;
  }
  // Offers a frame one interval after the previous one and delivers it when admitted.
  FrameAction offer(std::uint32_t w = 64, std::uint32_t h = 32,
                    std::optional<WindowMetrics> window = std::nullopt) {
    clock += frame_interval(60) + 1ms;
    const Admission a = handler->admit({w, h, clock, window});
    if (a.action == FrameAction::grab) {
      DesktopFrame frame = picture(w, h);
      EXPECT_TRUE(handler->deliver(a, frame));
    }
    return a.action;
  }
};

TEST(CaptureHandler, RotatesThreeConvertersAndDropsWhenAllAreHeld) {
  Fixture f;
  ASSERT_EQ(f.offer(), FrameAction::grab);
  ASSERT_EQ(f.handler->converters().size(), 3u);
  SlotFrame held_a = f.handler->frame_slot()->take();  // the encoder's frame
  ASSERT_TRUE(held_a);
  EXPECT_EQ(held_a.frame.view().width, 32u);  // 64 x 32 scaled to 16 lines

  ASSERT_EQ(f.offer(), FrameAction::grab);  // waits in the mailbox
  ASSERT_EQ(f.offer(), FrameAction::grab);  // third converter; replaces the unread one
  SlotFrame held_c = f.handler->frame_slot()->take();
  ASSERT_EQ(f.offer(), FrameAction::grab);  // the replaced converter is free again
  SlotFrame held_b = f.handler->frame_slot()->take();
  ASSERT_TRUE(held_b && held_c);
  const std::set<FrameConverter*> distinct{&held_a.frame.converter(), &held_b.frame.converter(),
                                           &held_c.frame.converter()};
  EXPECT_EQ(distinct.size(), 3u);

  // All three held: the next frame passes pacing but is dropped.
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_FALSE(f.handler->frame_slot()->take());
  held_a = SlotFrame{};
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_TRUE(f.handler->frame_slot()->take());
  EXPECT_EQ(f.state.captured_frames(), 6u);
}

TEST(CaptureHandler, RebuildsThePoolOnceWhenTheOutputSizeChanges) {
  Fixture f;
  ASSERT_EQ(f.offer(), FrameAction::grab);
  f.state.take_keyframe_requests();
  const FrameConverter* first = f.handler->converters().front().get();
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_EQ(f.handler->converters().front().get(), first);
  EXPECT_FALSE(f.state.keyframe_requested());

  f.state.set_options({8, 60, 1'000'000});
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_TRUE(f.state.take_keyframe_requests());
  EXPECT_NE(f.handler->converters().front().get(), first);
  EXPECT_EQ(f.handler->frame_slot()->take().frame.view().height, 8u);
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_FALSE(f.state.keyframe_requested());

  // A resized source rebuilds as well.
  ASSERT_EQ(f.offer(40, 16), FrameAction::grab);
  EXPECT_TRUE(f.state.keyframe_requested());
  EXPECT_EQ(f.handler->converters().front()->input_width(), 40u);
}

TEST(CaptureHandler, CountsAndPacesOnlyFramesWhosePixelsWereReadAndStopsOnTheEndFlag) {
  Fixture f;
  // An admitted frame whose pixels could not be read (the capturer offers it again) is neither
  // counted nor moves the deadline: the next offer, 1 ms later, still passes.
  f.clock += 1s;
  ASSERT_EQ(f.handler->admit({64, 32, f.clock}).action, FrameAction::grab);
  EXPECT_EQ(f.state.captured_frames(), 0u);
  EXPECT_FALSE(f.handler->next_due());
  ASSERT_EQ(f.handler->admit({64, 32, f.clock + 1ms}).action, FrameAction::grab);

  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_EQ(f.state.captured_frames(), 1u);
  // A frame right after it is paced out, not counted, and due at the deadline.
  const Admission early = f.handler->admit({64, 32, f.clock + 2ms});
  EXPECT_EQ(early.action, FrameAction::paced_out);
  EXPECT_EQ(f.state.captured_frames(), 1u);
  ASSERT_TRUE(f.handler->next_due());
  f.handler->on_closed();
  EXPECT_TRUE(f.state.ended());
  EXPECT_EQ(f.handler->admit({64, 32, f.clock + 1s}).action, FrameAction::stop);
}

TEST(CaptureHandler, WindowFramesNeedAVisibleWindowOfMatchingSize) {
  Fixture f(true);
  EXPECT_EQ(f.offer(64, 32, std::nullopt), FrameAction::drop);
  EXPECT_EQ(f.offer(64, 32, WindowMetrics{true, 64, 32, true}), FrameAction::drop);
  EXPECT_EQ(f.offer(64, 32, WindowMetrics{true, 81, 32, false}), FrameAction::drop);
  EXPECT_EQ(f.offer(64, 32, WindowMetrics{true, 80, 32, false}), FrameAction::grab);
  EXPECT_EQ(f.state.captured_frames(), 1u);
}

TEST(CaptureHandler, ConversionFailureEndsTheBroadcastWithItsText) {
  Fixture f;
  ASSERT_EQ(f.offer(), FrameAction::grab);
  f.clock += 1s;
  const Admission a = f.handler->admit({64, 32, f.clock});
  ASSERT_EQ(a.action, FrameAction::grab);
  DesktopFrame broken = f.picture();
  broken.data = nullptr;
  const Status s = f.handler->deliver(a, broken);
  ASSERT_FALSE(s);
  EXPECT_TRUE(f.state.ended());
  EXPECT_EQ(f.state.take_error(), s.message());
}

TEST(CaptureHandler, PlatformFailureEndsTheBroadcastWithItsSentenceFirst) {
  Fixture f;
  f.handler->on_failed(Error("Conexão com o servidor X perdida"));
  EXPECT_TRUE(f.state.ended());
  EXPECT_EQ(f.state.take_error(), "Conexão com o servidor X perdida");
}

TEST(DrawCursor, BlendsPremultipliedPixelsAtTheCursorsPlaceAndClipsAtTheEdges) {
  // A 4 x 3 picture at (100, 50) on the screen, mid grey.
  std::vector<std::uint8_t> pixels(4 * 3 * 4, 100);
  DesktopFrame frame{4, 3, 16, pixels.data(), 100, 50};
  // A 2 x 2 cursor whose top-left pixel falls on the picture's last column, last row but one:
  // opaque red, half-transparent white, and two transparent pixels that only overhang.
  const CursorImage cursor{103, 51, 2, 2, {0xFFFF0000u, 0x80808080u, 0x00000000u, 0x7F7F7F7Fu}};
  draw_cursor(frame, cursor);
  auto at = [&](int x, int y) { return &pixels[(y * 4 + x) * 4]; };
  EXPECT_EQ(at(3, 1)[0], 0);    // blue
  EXPECT_EQ(at(3, 1)[1], 0);    // green
  EXPECT_EQ(at(3, 1)[2], 255);  // red
  EXPECT_EQ(at(3, 2)[0], 100);  // the transparent pixel below leaves the picture alone
  EXPECT_EQ(at(2, 1)[2], 100);  // left of the cursor: untouched
  // The overhanging columns are left out; nothing else changed.
  int changed = 0;
  for (std::uint8_t b : pixels) changed += b != 100;
  EXPECT_EQ(changed, 3);  // the red pixel's three colour bytes
}

}  // namespace
}  // namespace kilu::capture
