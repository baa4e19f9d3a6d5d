// CaptureHandler without a platform: admission order, converter pool rotation, rebuilds.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "capture/capture_handler.h"

namespace kilu::capture {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<BroadcastCells> cells = std::make_shared<BroadcastCells>(VideoOptions{16, 60, 1'000'000});
  std::unique_ptr<CaptureHandler> handler;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 32 * 4, 128);
  Duration clock{1s};

  explicit Fixture(bool is_window = false) {
    auto made = CaptureHandler::create({is_window, 7, cells, PixelFormat::i420}, {}, {});
    EXPECT_TRUE(made);
    handler = std::move(made).value();
  }
  FrameView picture(std::uint32_t w = 64, std::uint32_t h = 32) const {
    FrameView v;
    v.width = w;
    v.height = h;
    v.planes[0] = pixels.data();
    v.strides[0] = static_cast<int>(w * 4);
    return v;
  }
  // Offers a frame one interval after the previous one and delivers it when admitted.
  FrameAction offer(std::uint32_t w = 64, std::uint32_t h = 32,
                    std::optional<WindowMetrics> window = std::nullopt) {
    clock += frame_interval(60) + 1ms;
    const Admission a = handler->admit({w, h, clock, window});
    if (a.action == FrameAction::grab) {
      EXPECT_TRUE(handler->deliver(a, picture(w, h)));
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
  EXPECT_EQ(f.cells->captured_frames.load(), 6u);
}

TEST(CaptureHandler, RebuildsThePoolOnceWhenTheOutputSizeChanges) {
  Fixture f;
  ASSERT_EQ(f.offer(), FrameAction::grab);
  f.cells->keyframe.raised = false;
  const FrameConverter* first = f.handler->converters().front().get();
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_EQ(f.handler->converters().front().get(), first);
  EXPECT_FALSE(f.cells->keyframe.raised.load());

  f.cells->session_options.set({8, 60, 1'000'000});
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_TRUE(f.cells->keyframe.raised.exchange(false));
  EXPECT_NE(f.handler->converters().front().get(), first);
  EXPECT_EQ(f.handler->frame_slot()->take().frame.view().height, 8u);
  ASSERT_EQ(f.offer(), FrameAction::grab);
  EXPECT_FALSE(f.cells->keyframe.raised.load());

  // A resized source rebuilds as well.
  ASSERT_EQ(f.offer(40, 16), FrameAction::grab);
  EXPECT_TRUE(f.cells->keyframe.raised.load());
  EXPECT_EQ(f.handler->converters().front()->input_width(), 40u);
}

TEST(CaptureHandler, PacesBeforeCountingAndStopsOnTheEndFlag) {
  Fixture f;
  ASSERT_EQ(f.offer(), FrameAction::grab);
  // A frame right after the first is paced out, not counted, and due at the deadline.
  const Admission early = f.handler->admit({64, 32, f.clock + 2ms});
  EXPECT_EQ(early.action, FrameAction::paced_out);
  EXPECT_EQ(f.cells->captured_frames.load(), 1u);
  ASSERT_TRUE(f.handler->next_due());
  f.handler->on_closed();
  EXPECT_TRUE(f.cells->end_flag.load());
  EXPECT_EQ(f.handler->admit({64, 32, f.clock + 1s}).action, FrameAction::stop);
}

TEST(CaptureHandler, WindowFramesNeedAVisibleWindowOfMatchingSize) {
  Fixture f(true);
  EXPECT_EQ(f.offer(64, 32, std::nullopt), FrameAction::drop);
  EXPECT_EQ(f.offer(64, 32, WindowMetrics{true, 64, 32, true}), FrameAction::drop);
  EXPECT_EQ(f.offer(64, 32, WindowMetrics{true, 81, 32, false}), FrameAction::drop);
  EXPECT_EQ(f.offer(64, 32, WindowMetrics{true, 80, 32, false}), FrameAction::grab);
  EXPECT_EQ(f.cells->captured_frames.load(), 1u);
}

TEST(CaptureHandler, ConversionFailureEndsTheBroadcastWithItsText) {
  Fixture f;
  ASSERT_EQ(f.offer(), FrameAction::grab);
  f.clock += 1s;
  const Admission a = f.handler->admit({64, 32, f.clock});
  ASSERT_EQ(a.action, FrameAction::grab);
  FrameView broken = f.picture();
  broken.planes[0] = nullptr;
  const Status s = f.handler->deliver(a, broken);
  ASSERT_FALSE(s);
  EXPECT_TRUE(f.cells->end_flag.load());
  EXPECT_EQ(f.cells->take_error(), s.message());
}

}  // namespace
}  // namespace kilu::capture
