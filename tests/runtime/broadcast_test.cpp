/*
 * Tests Broadcast, a multi-reader channel that keeps the last capacity values. Each receiver from
 * subscribe reads independently from the point it joined. A receiver that falls more than capacity
 * behind first gets Lagged with the count it missed, then resumes at the oldest kept value. After
 * close, receivers drain what is kept and then see Closed. The tests cover polling receives,
 * coroutine receives that wake every waiting reader, and a receive with a timeout.
 */
#include "runtime/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "runtime/test_support.h"

namespace kilu::runtime {
namespace {

namespace asio = boost::asio;
using Got = Received<int>;

TEST(BroadcastTest, SlowReaderLearnsWhatItMissedThenContinuesWithTheOldestKept) {
  auto channel = Broadcast<int>::create(4);
  auto slow = channel->subscribe();
  auto fast = channel->subscribe();
  for (int i = 0; i < 3; ++i) {
    channel->send(i);
    EXPECT_EQ(fast.try_receive(), Got(i));
  }
  // With capacity 4, after sending 0 to 9 only 6 to 9 are kept. slow missed 0 to 5, which gives
  // Lagged{6}. fast had read up to 2, so it missed 3 to 5, which gives Lagged{3}.
  for (int i = 3; i < 10; ++i) channel->send(i);

  EXPECT_EQ(slow.try_receive(), Got(Lagged{6}));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_receive(), Got(i));
  EXPECT_EQ(slow.try_receive(), std::nullopt);

  EXPECT_EQ(fast.try_receive(), Got(Lagged{3}));
  EXPECT_EQ(fast.try_receive(), Got(6));
}

TEST(BroadcastTest, LateSubscriberSeesOnlyNewValuesAndCloseComesAfterTheKeptOnes) {
  auto channel = Broadcast<std::string>::create(8);
  // A value sent before subscribing is never seen by that receiver.
  channel->send("antes");
  auto receiver = channel->subscribe();
  channel->send("depois");
  channel->close();
  // send reports failure once the channel is closed.
  EXPECT_FALSE(channel->send("tarde"));
  EXPECT_EQ(receiver.try_receive(), Received<std::string>("depois"));
  EXPECT_EQ(receiver.try_receive(), Received<std::string>(Closed{}));
  // A receiver subscribed after close sees Closed straight away.
  EXPECT_EQ(channel->subscribe().try_receive(), Received<std::string>(Closed{}));
}

asio::awaitable<std::vector<Got>> read_until_closed(BroadcastReceiver<int> receiver) {
  std::vector<Got> got;
  for (;;) {
    got.push_back(co_await receiver.receive());
    if (std::holds_alternative<Closed>(got.back())) co_return got;
  }
}

TEST(BroadcastTest, EveryWaitingReaderIsWokenWithEveryValue) {
  asio::io_context context;
  auto channel = Broadcast<int>::create(16);
  std::vector<std::vector<Got>> results(3);
  for (auto& out : results) {
    auto read = [](BroadcastReceiver<int> r, std::vector<Got>& o) -> asio::awaitable<void> {
      o = co_await read_until_closed(std::move(r));
    };
    asio::co_spawn(context, read(channel->subscribe(), out), asio::detached);
  }
  // Polling here lets all three readers suspend in receive before the first value is sent.
  context.poll();
  for (int i = 0; i < 5; ++i) {
    channel->send(i);
    context.poll();
  }
  channel->close();
  context.run_for(testing::kPatience);
  const std::vector<Got> expected = {Got(0), Got(1), Got(2), Got(3), Got(4), Got(Closed{})};
  for (const auto& got : results) EXPECT_EQ(got, expected);
}

TEST(BroadcastTest, BoundedReceiveTimesOutWithoutLosingLaterValues) {
  auto channel = Broadcast<int>::create(4);
  auto receiver = channel->subscribe();
  Runtime runtime;
  auto first = testing::run_on(runtime, receiver.receive_for(std::chrono::milliseconds(20)));
  // With nothing sent, the 20 ms wait ends in TimedOut.
  EXPECT_EQ(first, ReceivedWithin<int>(TimedOut{}));

  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel->send(42);
  });
  auto second = testing::run_on(runtime, receiver.receive_for(testing::kPatience));
  sender.join();
  // The earlier timeout did not spoil the receiver: a value sent later still arrives.
  EXPECT_EQ(second, ReceivedWithin<int>(42));
}

}  // namespace
}  // namespace kilu::runtime
