/*
 * Tests the Discord presence in two ways: a plain test compares the activity JSON built from a
 * status reply and the settings, and the fixture tests run the real background task against a fake
 * Discord client and a fake status backend. The task works on another thread, so a test switches
 * it through a launcher call or presence_switch and then polls the frames the fake received, or
 * the log, until the expected state shows. The first fixture covers start, stop and cancellation
 * on the system clock. The second runs on a manual clock, where a test moves time itself to step
 * through the ten-second cycle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "app/settings_keys.hpp"
#include "fake_discord.hpp"
#include "launch/rich_presence.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using fake::FakeDiscord;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using test::TestApp;

// The handshake test repeats this id as a literal in its expected JSON, so the two must change
// together.
constexpr const char* kAppId = "123456789012345678";

TEST(PresenceActivity, TextsPartyAndMaxPlayers) {
  // The second server has no maxPlayers, so a status seen with "test" active must fall back to
  // 1200.
  const json servers = json::array({json{{"id", "eu"}, {"maxPlayers", 1000}}, json{{"id", "test"}}});
  const json on_eu = {{"cachedServers", servers}, {"activeServerId", "eu"}};
  const json on_test = {{"cachedServers", servers}, {"activeServerId", "test"}};
  // Neither a fraction nor zero counts as a player limit: this case and the next one both expect
  // the fallback of 1200.
  const json odd_max = {{"cachedServers", json::array({json{{"id", "eu"}, {"maxPlayers", 99.5}}})}};
  const json no_max = {{"cachedServers", json::array({json{{"id", "eu"}, {"maxPlayers", 0}}})}};
  struct Case {
    std::optional<json> status;
    json settings;
    std::string state;
    json party;  // null: no party member
  };
  // The text shows the real count while the party size is capped at the limit: 1500 of 1000 reads
  // "1500/1000" but gives the party [1000, 1000]. Zero players keep the online text and drop the
  // party. A player count that is a string, a fraction or absent is treated like an offline
  // server, and so is a reply that is no object.
  const std::vector<Case> cases = {
      {json{{"status", "online"}, {"players", 5}}, on_eu, "5/1000 players online", {{"id", "morvik-kveld"}, {"size", {5, 1000}}}},
      {json{{"status", "online"}, {"players", 1500}}, on_eu, "1500/1000 players online",
       {{"id", "morvik-kveld"}, {"size", {1000, 1000}}}},
      {json{{"status", "online"}, {"players", 0}}, on_eu, "0/1000 players online", nullptr},
      {json{{"status", "online"}, {"players", 7}}, on_test, "7/1200 players online", {{"id", "morvik-kveld"}, {"size", {7, 1200}}}},
      {json{{"status", "online"}, {"players", 7}}, odd_max, "7/1200 players online", {{"id", "morvik-kveld"}, {"size", {7, 1200}}}},
      {json{{"status", "online"}, {"players", 7}}, no_max, "7/1200 players online", {{"id", "morvik-kveld"}, {"size", {7, 1200}}}},
      {json{{"status", "online"}, {"players", 7}}, json::object(), "7/1200 players online",
       {{"id", "morvik-kveld"}, {"size", {7, 1200}}}},
      {json{{"status", "offline"}, {"players", 7}}, on_eu, "server offline", nullptr},
      {json{{"status", "online"}, {"players", "7"}}, on_eu, "server offline", nullptr},
      {json{{"status", "online"}, {"players", 7.5}}, on_eu, "server offline", nullptr},
      {json{{"status", "online"}}, on_eu, "server offline", nullptr},
      {json::array({"online"}), on_eu, "server offline", nullptr},
      {std::nullopt, on_eu, "server offline", nullptr},
  };
  for (const auto& c : cases) {
    const auto activity = presence_activity(c.status, c.settings, 1'700'000'123);
    SCOPED_TRACE(c.status ? c.status->dump() : "no reply");
    EXPECT_EQ(activity["state"], c.state);
    // A missing party becomes null, which is how the table writes it. The trip through text turns
    // the activity's value into plain json, so it can be compared with the table's.
    EXPECT_EQ(activity.contains("party") ? json::parse(activity["party"].dump()) : json(), c.party);
  }
  // Compares the text rather than the values, so the key order is checked too: "state" comes
  // before "details", where plain nlohmann::json would sort them by name.
  EXPECT_EQ(presence_activity(json{{"status", "online"}, {"players", 5}}, on_eu, 1'700'000'123).dump(),
            R"({"state":"5/1000 players online","details":"Playing Morvik Kveld","timestamps":{"start":1700000123},)"
            R"("party":{"id":"morvik-kveld","size":[5,1000]},"assets":{"large_image":"morvik","large_text":"Morvik Kveld",)"
            R"("small_image":"morviklogoofficial","small_text":"SkyMP"},)"
            R"("buttons":[{"label":"Website","url":"https://kveld.invalid/kveld"}]})");
}

// The community backend's status and a test app whose Discord client is the fake one.
class Presence : public ::testing::Test {
 protected:
  // options() runs while t is being initialised, so it may touch only the members declared before
  // t.
  explicit Presence(test::TestClock clock = test::TestClock::system) : t(options(clock)) {
    t.env().set("MORVIK_DISCORD_APP_ID", kAppId);
    // This limit of 100 is where the "5/100 players online" of the tests comes from, with the 5
    // players of the backend's reply.
    t.app().settings().update([](json& doc) {
      doc[settings_keys::kCachedServers] = json::array({json{{"id", "morvik-kveld"}, {"maxPlayers", 100}}});
    });
  }

  test::TestAppOptions options(test::TestClock clock) {
    server.server().Get("/kveld/api/status", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the delay, so a test can tell that a request has arrived while it is still
      // hanging.
      ++status_requests;
      // Hangs for up to 200 × 50 ms = 10 s, but looks at the flag in each round, so clearing it
      // frees the server thread early.
      for (int i = 0; i < 200 && slow_status; ++i) std::this_thread::sleep_for(50ms);  // a backend that hangs
      res.set_content(R"({"status":"online","players":5})", "application/json");
    });
    auto o = test::backend_at(server.url("/kveld"));
    o.clock = clock;
    o.timeouts.local_ipc = 2s;  // generous: a missed handshake costs a whole 10 s cycle
    o.timeouts.request = 10s;   // as the launcher waits for the status
    return o;
  }

  // A test that calls this late plays a computer where Discord is not running yet.
  std::unique_ptr<FakeDiscord> discord(FakeDiscord::Behaviour behaviour = FakeDiscord::Behaviour::answer) {
    return std::make_unique<FakeDiscord>(FakeDiscord::Options{.dir = t.discord_dir(), .client_id = kAppId, .behaviour = behaviour});
  }

  std::string log() { return test::read_file(t.app().log().file()); }
  // Counts by substring: "[presence]" counts the start and stop lines together, while "[presence]
  // stopped" counts the stops alone.
  int log_count(std::string_view line) {
    const std::string text = log();
    int count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }
  // Polls for up to 500 × 20 ms = 10 s until the line occurs at least count times. A test with
  // several starts and stops must pass the count, or an earlier line would satisfy it at once.
  bool await_log(std::string_view line, int count = 1) {
    for (int i = 0; i < 500; ++i) {
      if (log_count(line) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The order of these members matters. They are destroyed in reverse, so the app goes first, then
  // the server it talks to, and last the atomics that the server's handler uses from its own
  // thread.
  std::atomic<bool> slow_status{false};
  std::atomic<int> status_requests{0};
  test::FakeHttpServer server;
  TestApp t;
};

// The SET_ACTIVITY commands the fake received, each parsed.
std::vector<json> commands(const std::vector<FakeDiscord::Frame>& frames) {
  std::vector<json> out;
  for (const auto& frame : frames) {
    // In Discord's IPC framing opcode 0 is the handshake, 1 a command and 2 the close, so the
    // other frames are left out here.
    if (frame.opcode == 1) out.push_back(json::parse(frame.payload));
  }
  return out;
}

// The poll for a running game drives the presence: game_is_running starts the task once it sees
// the process, and ends it once the process is gone.
TEST_F(Presence, FollowsTheGameWithTheHandshakeTheActivityAndTheClearing) {
  auto fake = discord();
  t.add_process(31, "C:\\Games\\Skyrim\\SkyrimSE.exe");
  EXPECT_EQ(t.call("game_is_running").value(), true);
  ASSERT_TRUE(fake->await([](const auto& seen) { return commands(seen.frames).size() == 1; }));

  const auto frames = fake->frames();
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[0].payload, std::string(R"({"v":1,"client_id":"123456789012345678"})"));
  const json command = commands(frames)[0];
  EXPECT_EQ(command["cmd"], "SET_ACTIVITY");
  // The pid sent is that of the launcher's own process, here the test binary, and not the game's
  // 31.
  EXPECT_EQ(command["args"]["pid"], ::getpid());
  EXPECT_EQ(command["args"]["activity"]["state"], "5/100 players online");
  EXPECT_EQ(command["args"]["activity"]["party"]["size"], json::array({5, 100}));
  // The pattern is a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(command["nonce"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const auto start = command["args"]["activity"]["timestamps"]["start"].get<std::int64_t>();
  // The start time is in Unix seconds; a value in milliseconds would be far outside the five
  // allowed.
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(std::time(nullptr)), 5);

  // The game closes: the next poll turns the presence off within moments, not a cycle later.
  t.end_process(31);
  EXPECT_EQ(t.call("game_is_running").value(), false);
  // The limit of 3 s is well below the ten-second cycle, so a task that noticed the switch only at
  // its next cycle would normally fail here.
  ASSERT_TRUE(fake->await([](const auto& seen) { return !seen.frames.empty() && seen.frames.back().opcode == 2; }, 3s));
  const auto all = fake->frames();
  EXPECT_EQ(all.back().payload, "{}");
  // The last frame is the close, so a last command with a null activity proves that the presence
  // was cleared first.
  EXPECT_TRUE(commands(all).back()["args"]["activity"].is_null()) << "cleared before the close";
  ASSERT_TRUE(await_log("[presence] stopped"));
  EXPECT_EQ(fake->connections(), 1);
}

TEST_F(Presence, TheSettingForbidsItAndItsSaveReappliesTheSwitch) {
  auto fake = discord();
  t.call("settings_save", {{"data", {{"discordPresence", false}}}}).value();
  t.add_process(5, "SkyrimSE.exe");
  EXPECT_EQ(t.call("game_is_running").value(), true);
  // A presence task would have connected by now (the game watch keeps the pool busy, so there is
  // no waiting for it to go idle).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake->connections(), 0) << "no presence task, no socket opened";
  EXPECT_THAT(log(), Not(HasSubstr("[presence]")));

  // The game is still running and no poll follows, so only the save itself can start the task
  // here, and only the next save can end it.
  t.call("settings_save", {{"data", {{"discordPresence", true}}}}).value();
  ASSERT_TRUE(fake->await([](const auto& seen) { return commands(seen.frames).size() == 1; }, 3s)) << "at once, not at the next poll";
  t.call("settings_save", {{"data", {{"discordPresence", false}}}}).value();
  ASSERT_TRUE(await_log("[presence] stopped"));
  EXPECT_TRUE(commands(fake->frames()).back()["args"]["activity"].is_null());
}

TEST_F(Presence, ASwitchOffEndsItAtOnceEvenDuringAHangingStatusRequest) {
  auto fake = discord();
  slow_status = true;
  presence_switch(t.app(), true);
  // Waits up to 5 s for the request to reach the backend. Switching off earlier would test a task
  // that has not begun its request.
  for (int i = 0; i < 250 && status_requests < 1; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(status_requests.load(), 1);
  const auto off = std::chrono::steady_clock::now();
  presence_switch(t.app(), false);
  ASSERT_TRUE(await_log("[presence] stopped"));
  // Both the backend's hang and the request's time-out last 10 s, so ending within 2 s shows that
  // the switch-off cancelled the request.
  EXPECT_LT(std::chrono::steady_clock::now() - off, 2s) << "not after the request's time-out";
  EXPECT_TRUE(commands(fake->frames()).empty()) << "nothing shown after the switch-off";
  // Lets the handler that is still hanging return, so the server need not sit out the rest of the
  // delay when it is torn down.
  slow_status = false;
}

TEST_F(Presence, FlippingOffAndOnLeavesExactlyOneTask) {
  auto fake = discord();
  for (int i = 0; i < 40; ++i) {
    presence_switch(t.app(), true);
    presence_switch(t.app(), false);
    // The short pause in rounds 0, 7, 14 and so on lets some tasks get further than others, so the
    // switch-off meets them at different stages.
    if (i % 7 == 0) std::this_thread::sleep_for(5ms);
  }
  presence_switch(t.app(), true);
  // An earlier task may have left frames behind, so it is the last command that must show an
  // activity, with exactly one connection open.
  ASSERT_TRUE(fake->await([](const auto& seen) {
    const auto sent = commands(seen.frames);
    return !sent.empty() && !sent.back()["args"]["activity"].is_null() && seen.open == 1;
  }));
  std::this_thread::sleep_for(300ms);  // a second task would show up now
  // The difference is compared because the number of tasks that got as far as logging a start
  // depends on timing.
  EXPECT_EQ(log_count("[presence] started") - log_count("[presence] stopped"), 1);
  EXPECT_EQ(fake->open_connections(), 1);

  presence_switch(t.app(), false);
  ASSERT_TRUE(await_log("[presence] stopped", log_count("[presence] started")));
  // Awaited separately, since the fake may notice the closed connection a little after the stop is
  // logged.
  EXPECT_TRUE(fake->await([](const auto& seen) { return seen.open == 0; }));
}

class PresenceCycle : public Presence {
 protected:
  PresenceCycle() : Presence(test::TestClock::manual) {}
  // The pointer is usable because the constructor asks for the manual clock.
  test::ManualClock& clock() { return *t.manual_clock(); }
};

TEST_F(PresenceCycle, TriesQuietlyEveryTenSecondsUntilDiscordRunsThenKeepsOneConnection) {
  presence_switch(t.app(), true);
  // await_waiters counts the waits begun so far, not those pending. It must come before advance:
  // time moved before the task starts waiting would not count towards that wait, and the next
  // cycle would not come.
  ASSERT_TRUE(clock().await_waiters(1)) << "first cycle done without a Discord client";
  auto fake = discord();
  EXPECT_EQ(fake->connections(), 0);
  clock().advance(10s);
  ASSERT_TRUE(fake->await([](const auto& seen) { return commands(seen.frames).size() == 1; }));
  ASSERT_TRUE(clock().await_waiters(2));
  clock().advance(10s);
  ASSERT_TRUE(fake->await([](const auto& seen) { return commands(seen.frames).size() == 2; }));
  EXPECT_EQ(fake->connections(), 1) << "the connection is kept between cycles";
  // The bare tag matches any presence line, so a count of one also shows that the failed first
  // attempt logged nothing.
  EXPECT_EQ(log_count("[presence]"), 1) << "only the start is logged:\n" << log();
  presence_switch(t.app(), false);
  ASSERT_TRUE(await_log("[presence] stopped"));
}

TEST_F(PresenceCycle, RefusedOrBrokenHandshakesSendNothingAndAreRetried) {
  // Declared outside the loop because the clock's count of waits runs on through the rounds: two
  // waits in each of three rounds reach 6. The fake is new in each round, so its connection count
  // starts again at zero.
  int waits = 0;
  for (const auto behaviour : {FakeDiscord::Behaviour::not_ready, FakeDiscord::Behaviour::oversized_reply,
                               FakeDiscord::Behaviour::silent}) {
    SCOPED_TRACE(static_cast<int>(behaviour));
    auto fake = discord(behaviour);
    presence_switch(t.app(), true);
    ASSERT_TRUE(clock().await_waiters(++waits));
    EXPECT_EQ(fake->connections(), 1);
    clock().advance(10s);
    // A failed handshake gives up its connection, so the retry shows as a second one, unlike the
    // kept connection after a good handshake.
    ASSERT_TRUE(fake->await([](const auto& seen) { return seen.connections == 2; }));
    ASSERT_TRUE(clock().await_waiters(++waits));
    EXPECT_TRUE(commands(fake->frames()).empty()) << "no activity after a failed handshake";
    presence_switch(t.app(), false);
    // The old task must have stopped before the next round starts another, or its waits would
    // upset the count.
    ASSERT_TRUE(await_log("[presence] stopped", log_count("[presence] started")));
  }
  EXPECT_EQ(log_count("[presence]"), 6) << "three starts and three stops, nothing else:\n" << log();
}

TEST_F(PresenceCycle, AnotherApplicationIdIsClosedByDiscordAndRetried) {
  // The fake knows only the id "42" while the app introduces itself with kAppId, so the handshake
  // is turned down.
  auto fake = std::make_unique<FakeDiscord>(FakeDiscord::Options{.dir = t.discord_dir(), .client_id = "42"});
  presence_switch(t.app(), true);
  ASSERT_TRUE(clock().await_waiters(1));
  clock().advance(10s);
  ASSERT_TRUE(fake->await([](const auto& seen) { return seen.connections == 2; }));
  ASSERT_TRUE(clock().await_waiters(2));
  for (const auto& frame : fake->frames()) EXPECT_EQ(frame.opcode, 0u) << "handshakes only";
  presence_switch(t.app(), false);
  ASSERT_TRUE(await_log("[presence] stopped"));
}

}  // namespace
}  // namespace morvik
