// The launch queue against the demo world's backend: the same devserver that scripts/run starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/launch_queue.hpp"
#include "launch/queue_admission.hpp"
#include "platform/process_runner.hpp"
#include "support/demo_backend.hpp"
#include "support/platform_skip.hpp"
#include "support/manual_clock.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(DemoQueue, TheFullServerLetsThePlayerInAfterAFewPlaces) {
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoBackend demo;
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  test::TestApp t(test::backend_at(demo.base()));
  // The player's browser completes the Discord login; the launcher's poll then reads the session.
  const std::string state(64, 'a');
  const std::string login = demo.base() + "/api/users/login-discord?state=" + state;
  ASSERT_TRUE(t.app().api_http().perform({.url = login}).has_value());
  const auto status = t.app().api_http().perform({.url = demo.base() + "/api/users/login-discord/status?state=" + state});
  ASSERT_TRUE(status.has_value());
  const std::string session = json::parse(status->body)["token"];

  std::vector<json> events;
  const auto context_on = [&](Clock& clock) {
    return AdmissionContext{.http = t.app().api_http(),
                            .base_url = demo.base(),
                            .timeout = 5s,
                            .queue = t.app().state().launch_queue,
                            .clock = clock,
                            .log = t.app().log(),
                            .emit_queue = [&](const json& payload) { events.push_back(payload); },
                            .stop = {}};
  };
  test::SkippingClock clock;
  auto context = context_on(clock);
  const auto admitted = admit(context, session, json{{"server", "morvik-test"}, {"queueV1", true}});
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message;
  EXPECT_EQ(admitted->play_token, "demo-play-token");
  EXPECT_EQ(events, (std::vector<json>{{{"position", 3}, {"total", 5}}, {{"position", 2}, {"total", 5}},
                                       {{"position", 1}, {"total", 5}}, nullptr}));
  EXPECT_EQ(clock.waits(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 1000ms}));

  // Leaving the queue gives the place back to the demo.
  test::ManualClock still;
  auto waiting_context = context_on(still);
  t.app().state().launch_queue.reset();
  auto waiting =
      std::async(std::launch::async, [&] { return admit(waiting_context, session, json{{"server", "morvik-test"}}); });
  ASSERT_TRUE(still.await_waiters(1));
  EXPECT_TRUE(t.app().state().launch_queue.cancel());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().cancelled);
  for (int i = 0; i < 200 && !demo.said("ticket given back: demo-ticket-2"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(demo.said("ticket given back: demo-ticket-2"));

  // The main server lets the player in at once; a stranger's session is turned away.
  t.app().state().launch_queue.reset();
  EXPECT_EQ(admit(context, session, json{{"server", "morvik-kveld"}})->play_token, "demo-play-token");
  EXPECT_EQ(admit(context, "not-a-session", json::object()).error().message,
            "Sesja wygasła. Zaloguj się ponownie przez Discord.");
}

}  // namespace
}  // namespace morvik
