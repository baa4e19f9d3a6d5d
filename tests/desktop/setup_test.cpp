#include "desktop/setup.h"

#include <gtest/gtest.h>
#include <pthread.h>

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
  EXPECT_TRUE(start_overlay([&name](OverlayReply reply) {
                char buffer[32] = {};
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                name.set_value(buffer);
                reply(ok_status());
              }).ok());
  EXPECT_EQ(named.get(), "kilu-overlay");

  EXPECT_EQ(start_overlay([](OverlayReply reply) { reply(Error("Sem janela")); }).message(), "Sem janela");
  // A thread that ends without a reply, and one that answers too late: the set-up goes on.
  EXPECT_EQ(start_overlay([](OverlayReply) {}).message(), "A sobreposição não respondeu");
  std::promise<void> release;
  auto released = release.get_future().share();
  auto late = start_overlay(
      [released](OverlayReply reply) {
        released.wait();
        reply(ok_status());
      },
      50ms);
  EXPECT_EQ(late.message(), "A sobreposição não respondeu");
  release.set_value();  // its late reply goes nowhere
}

}  // namespace
}  // namespace kilu::desktop
