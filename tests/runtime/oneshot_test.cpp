/*
 * Tests the one-shot channel: a sender and receiver pair that carries at most one value. A
 * coroutine or a plain thread can wait for it. The wait ends with nullopt if the sender is
 * dropped, and sending fails once the receiver is gone or a value was already sent.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/test_support.h"

namespace kilu::runtime {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> await_value(OneShotReceiver<std::string>& receiver) {
  co_return co_await receiver.receive();
}

TEST(OneShotTest, ValueReachesAWaitingCoroutine) {
  Runtime runtime;
  auto [sender, receiver] = oneshot<std::string>();
  std::thread thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(sender.send("pronto"));
  });
  EXPECT_EQ(testing::run_on(runtime, await_value(receiver)), "pronto");
  thread.join();
  // After one value has been delivered, a second send is refused.
  EXPECT_FALSE(sender.send("de novo"));
}

TEST(OneShotTest, SenderGoneWithoutSendingEndsTheWait) {
  Runtime runtime;
  auto [sender, receiver] = oneshot<std::string>();
  std::thread thread([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Moving the sender into a local destroys it at the end of the lambda, without sending.
    auto dropped = std::move(s);
  });
  EXPECT_EQ(testing::run_on(runtime, await_value(receiver)), std::nullopt);
  thread.join();
}

TEST(OneShotTest, SendToAGoneReceiverFails) {
  auto [sender, receiver] = oneshot<int>();
  EXPECT_FALSE(sender.receiver_gone());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.receiver_gone());
  EXPECT_FALSE(sender.send(1));
}

TEST(OneShotTest, PlainThreadWaitsUntilTheDeadline) {
  auto [sender, receiver] = oneshot<int>();
  // receive_until blocks the calling thread. When the deadline passes it returns nullopt and sets
  // timed_out.
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
            std::nullopt);
  EXPECT_TRUE(receiver.timed_out());
  std::thread thread([&] { sender.send(5); });
  // A timed-out receiver can still wait again and get a value sent later.
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + testing::kPatience), 5);
  thread.join();
}

}  // namespace
}  // namespace kilu::runtime
