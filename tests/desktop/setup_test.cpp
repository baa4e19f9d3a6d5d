/*
 * Tests for OverlayThread. start runs the given function on a new thread named "kilu-overlay",
 * passing it a stop token and a reply callback, and returns the status of the first reply. If the
 * thread ends without replying, or the reply misses the timeout, start returns a fixed error
 * instead. Destroying the owner requests a stop and joins the thread.
 */
#include "desktop/setup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace kilu::desktop {
namespace {

using namespace std::chrono_literals;

TEST(OverlayStart, HandshakeOutcomes) {
  std::promise<std::string> name;
  auto named = name.get_future();
  OverlayThread named_thread;
  EXPECT_TRUE(named_thread
                  .start([&name](std::stop_token, OverlayReply reply) {
                    char buffer[32] = {};
                    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                    name.set_value(buffer);
                    reply(ok_status());
                  })
                  .ok());
  EXPECT_EQ(named.get(), "kilu-overlay");

  OverlayThread refused;
  EXPECT_EQ(refused.start([](std::stop_token, OverlayReply reply) { reply(Error("Sem janela")); }).message(),
            "Sem janela");
  // A thread that ends without a reply, and one that answers too late: the set-up goes on.
  OverlayThread silent;
  // A function that never replies does not leave start waiting forever.
  EXPECT_EQ(silent.start([](std::stop_token, OverlayReply) {}).message(), "A sobreposição não respondeu");
  std::promise<void> release;
  auto released = release.get_future().share();
  OverlayThread late;
  // The reply can only come after the release below, so the 50 ms timeout must expire first.
  auto outcome = late.start(
      [released](std::stop_token, OverlayReply reply) {
        released.wait();
        reply(ok_status());
      },
      50ms);
  EXPECT_EQ(outcome.message(), "A sobreposição não respondeu");
  // Releasing lets the thread finish, so the destructor's join at the end of the test can
  // complete.
  release.set_value();  // its late reply goes nowhere
}

TEST(OverlayStart, StopEndsAndJoinsTheThread) {
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
  {
    OverlayThread overlay;
    ASSERT_TRUE(overlay
                    .start([&](std::stop_token stop, OverlayReply reply) {
                      running = true;
                      reply(ok_status());
                      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                      ended = true;
                    })
                    .ok());
    // start returns only after the reply, so running is already set at this point.
    EXPECT_TRUE(running.load());
    EXPECT_FALSE(ended.load());
  }  // the owner stops it and waits for it
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace kilu::desktop
