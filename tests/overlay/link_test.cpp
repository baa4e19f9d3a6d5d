// The link to the overlay thread: a full queue refuses at once, a silent thread times out, an
// answered request carries the state.
#include <gtest/gtest.h>

#include <thread>

#include "overlay/commands.h"

namespace kilu::overlay {
namespace {

using namespace std::chrono_literals;

TEST(OverlayLinkTest, UnsetFullSilentAndAnswered) {
  EXPECT_EQ(OverlayLink{}.request({command::Read{}, std::nullopt}).message(), "Sobreposição indisponível");
  EXPECT_EQ(request_overlay({command::Read{}, std::nullopt}).message(), "Sobreposição indisponível");

  auto queue = std::make_shared<OverlayQueue>(kOverlayQueueCapacity);
  auto wake = std::make_shared<const OverlayWake>();
  const OverlayLink link{queue, wake};
  for (int i = 0; i < 8; ++i) link.send({command::Frame{}, std::nullopt});
  EXPECT_EQ(queue->size(), 8u);
  link.send({command::Frame{}, std::nullopt});  // lost
  EXPECT_EQ(link.request({command::Read{}, std::nullopt}).message(), "Aguarde a sobreposição");
  while (queue->try_receive()) {
  }

  EXPECT_EQ(link.request({command::Read{}, std::nullopt}, 50ms).message(), "A sobreposição não respondeu");
  (void)queue->try_receive();

  std::jthread answerer([&] {
    auto command = queue->receive();
    ASSERT_TRUE(command && command->reply);
    OverlayState state;
    state.draws = 7;
    (void)command->reply->send(state);
  });
  auto answer = link.request({command::Read{}, std::nullopt});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->draws, 7u);
  const Json json = overlay_state_json(*answer);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "editing", "visible", "gameDetected", "previewActive",
                                            "draws", "hotkeyReady", "sources", "inputCaptured",
                                            "clickThrough", "captureExcluded"}));

  queue->close();
  EXPECT_EQ(link.request({command::Read{}, std::nullopt}).message(), "Aguarde a sobreposição");
}

}  // namespace
}  // namespace kilu::overlay
