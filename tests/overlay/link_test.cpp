// The link to the overlay thread: a full queue refuses at once, a silent thread times out, an
// answered request carries the state; the client that holds the link checks the records first,
// connects once, and waits for an answer without holding a worker of the runtime.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "overlay/commands.h"
#include "runtime/runtime.h"
#include "runtime/test_support.h"

namespace kilu::overlay {
namespace {

using namespace std::chrono_literals;
using runtime::testing::run_on;

OverlayCommand read_command() {
  return {command::Read{}, std::nullopt};
}

// Answers the next command of the queue with a state of `draws` draws, as the overlay thread does.
void answer_next(OverlayQueue& queue, std::uint64_t draws) {
  auto command = queue.receive();
  ASSERT_TRUE(command && command->reply);
  OverlayState state;
  state.draws = draws;
  (void)command->reply->send(state);
}

TEST(OverlayLinkTest, UnsetFullSilentAndAnswered) {
  runtime::Runtime runtime;
  EXPECT_EQ(run_on(runtime, OverlayLink{}.request(read_command())).message(), "Sobreposição indisponível");

  auto queue = std::make_shared<OverlayQueue>(kOverlayQueueCapacity);
  auto wake = std::make_shared<const OverlayWake>();
  const OverlayLink link{queue, wake};
  for (int i = 0; i < 8; ++i) link.send({command::Frame{}, std::nullopt});
  EXPECT_EQ(queue->size(), 8u);
  link.send({command::Frame{}, std::nullopt});  // lost
  EXPECT_EQ(run_on(runtime, link.request(read_command())).message(), "Aguarde a sobreposição");
  while (queue->try_receive()) {
  }

  EXPECT_EQ(run_on(runtime, link.request(read_command(), 50ms)).message(), "A sobreposição não respondeu");
  (void)queue->try_receive();

  // A thread that takes the command and drops it without an answer.
  {
    std::jthread dropper([&] { (void)queue->receive(); });
    EXPECT_EQ(run_on(runtime, link.request(read_command())).message(), "A sobreposição não respondeu");
  }

  std::jthread answerer([&] { answer_next(*queue, 7); });
  auto answer = run_on(runtime, link.request(read_command()));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->draws, 7u);
  const Json json = to_json(*answer);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "editing", "visible", "gameDetected", "previewActive",
                                            "draws", "hotkeyReady", "sources", "inputCaptured",
                                            "clickThrough", "captureExcluded"}));

  queue->close();
  EXPECT_EQ(run_on(runtime, link.request(read_command())).message(), "Aguarde a sobreposição");
}

// The answer the page reads: the settings as overlay.json writes them, the sources as id and name.
TEST(OverlayStateJson, WritesTheSnapshotInItsKeyOrder) {
  OverlayState state;
  state.config.selected = "s1";
  state.editing = true;
  state.game_detected = true;
  state.draws = 12;
  state.sources = {{"s1", "Tela \"1\""}, {"s2", ""}};
  state.click_through = true;
  EXPECT_EQ(dump_json(to_json(state)),
            R"({"config":{"enabled":true,"roster":true,"names":true,"avatarSize":32,"maxPeople":8,)"
            R"("opacity":140,"appearanceVersion":1,"preview":false,"selected":"s1","modifiers":6,"key":79,)"
            R"("x":24,"y":100,"previewX":24,"previewY":-1},"editing":true,"visible":false,)"
            R"("gameDetected":true,"previewActive":false,"draws":12,"hotkeyReady":false,)"
            R"("sources":[{"id":"s1","name":"Tela \"1\""},{"id":"s2","name":""}],"inputCaptured":false,)"
            R"("clickThrough":true,"captureExcluded":false})");
  state.sources.clear();
  EXPECT_TRUE(dump_json(to_json(state)).find(R"("sources":[],)") != std::string::npos);
}

TEST(OverlayClientTest, ChecksTheRecordsThenNeedsTheLinkWhichIsSetOnce) {
  runtime::Runtime runtime;
  OverlayClient client;
  Config bad;
  bad.opacity = 10;
  Room crowded;
  crowded.people.resize(kMaxRoomEntries + 1);
  struct Case {
    const char* what;
    std::function<boost::asio::awaitable<OverlayReply>()> call;
    const char* unlinked;  // the answer before the link is set
  };
  const Case cases[] = {
      {"read", [&] { return client.request(read_command()); }, "Sobreposição indisponível"},
      {"valid settings", [&] { return client.configure(Config{}); }, "Sobreposição indisponível"},
      {"refused settings", [&] { return client.configure(bad); }, "Configuração de sobreposição inválida"},
      {"valid room", [&] { return client.set_room(Room{}); }, "Sobreposição indisponível"},
      {"refused room", [&] { return client.set_room(crowded); }, "Sala inválida"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_on(runtime, c.call()).message(), c.unlinked) << c.what;
  client.send({command::Frame{}, std::nullopt});  // nowhere to go: dropped

  auto queue = std::make_shared<OverlayQueue>(kOverlayQueueCapacity);
  auto wake = std::make_shared<const OverlayWake>();
  ASSERT_TRUE(client.connect({queue, wake}));
  auto other = std::make_shared<OverlayQueue>(kOverlayQueueCapacity);
  EXPECT_FALSE(client.connect({other, wake}));

  // Once linked, every command goes to the first link's queue; refused records never reach it.
  client.send({command::MainFocus{true}, std::nullopt});
  EXPECT_EQ(run_on(runtime, client.configure(bad)).message(), "Configuração de sobreposição inválida");
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(other->size(), 0u);
  (void)queue->try_receive();
  Config wanted;
  wanted.x = 300;
  std::jthread answerer([&] {
    auto command = queue->receive();
    ASSERT_TRUE(command && command->reply);
    ASSERT_TRUE(std::holds_alternative<command::Configure>(command->body));
    OverlayState state;
    state.config = std::get<command::Configure>(command->body).config;
    (void)command->reply->send(state);
  });
  auto answer = run_on(runtime, client.configure(wanted));
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->config, wanted);
}

// A request reaches the overlay's queue when it is made, before anyone awaits it, so the overlay
// applies the page's calls in the order the dispatcher made them, whichever worker later waits for
// each answer and in whatever order.
TEST(OverlayClientTest, RequestsAreQueuedWhenMadeInTheirOrder) {
  runtime::Runtime runtime;
  auto queue = std::make_shared<OverlayQueue>(kOverlayQueueCapacity);
  OverlayClient client;
  ASSERT_TRUE(client.connect({queue, std::make_shared<const OverlayWake>()}));
  Config first;
  first.x = 100;
  Config second;
  second.x = 200;
  auto configure_first = client.configure(first);
  auto empty_room = client.set_room(Room{});
  auto configure_second = client.configure(second);
  ASSERT_EQ(queue->size(), 3u);

  // The overlay thread applies them in turn; each answer is the state after its own command.
  std::vector<std::string> applied;
  std::jthread overlay([&] {
    OverlayState state;
    for (int i = 0; i < 3; ++i) {
      auto command = queue->receive();
      ASSERT_TRUE(command && command->reply);
      if (const auto* configure = std::get_if<command::Configure>(&command->body)) {
        state.config = configure->config;
        applied.push_back("configure " + std::to_string(configure->config.x));
      } else {
        applied.push_back("room");
      }
      (void)command->reply->send(state);
    }
  });
  auto second_answer = run_on(runtime, std::move(configure_second));
  auto room_answer = run_on(runtime, std::move(empty_room));
  auto first_answer = run_on(runtime, std::move(configure_first));
  overlay.join();
  EXPECT_EQ(applied, (std::vector<std::string>{"configure 100", "room", "configure 200"}));
  ASSERT_TRUE(first_answer.ok() && room_answer.ok() && second_answer.ok());
  EXPECT_EQ(first_answer->config.x, 100);
  EXPECT_EQ(room_answer->config.x, 100);
  EXPECT_EQ(second_answer->config.x, 200);
}

// With a single worker, a request that waits for the overlay leaves that worker free: a task on
// the same worker answers it. A request that held its thread would only end at its time limit,
// without the state.
TEST(OverlayClientTest, AWaitingRequestHoldsNoWorker) {
  runtime::Runtime runtime(runtime::Runtime::Options{.worker_threads = 1});
  auto queue = std::make_shared<OverlayQueue>(kOverlayQueueCapacity);
  OverlayClient client;
  ASSERT_TRUE(client.connect({queue, std::make_shared<const OverlayWake>()}));

  auto waiting = [&]() -> boost::asio::awaitable<std::optional<OverlayReply>> {
    auto command = read_command();
    co_return co_await client.request(std::move(command), 30s);
  };
  auto pending = boost::asio::co_spawn(runtime.executor(), waiting(), boost::asio::use_future);
  auto answering = [&]() -> boost::asio::awaitable<bool> {
    for (;;) {
      if (auto command = queue->try_receive()) {
        OverlayState state;
        state.draws = 3;
        co_return command->reply && command->reply->send(state);
      }
      co_await runtime::sleep_for(5ms);
    }
  };
  EXPECT_TRUE(run_on(runtime, answering()));
  ASSERT_EQ(pending.wait_for(runtime::testing::kPatience), std::future_status::ready);
  auto answer = pending.get();
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->message() : "no answer");
  EXPECT_EQ((*answer)->draws, 3u);
}

}  // namespace
}  // namespace kilu::overlay
