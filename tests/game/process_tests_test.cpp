#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "game/process_tests.hpp"
#include "app/settings_keys.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::TestApp;

TEST(GameBusy, TheStartGuardHoldsThirtySecondsOnTheMonotonicClockUntilTheGameShows) {
  TestApp t({.clock = test::TestClock::manual});
  App& app = t.app();
  auto& clock = *t.manual_clock();
  EXPECT_FALSE(game_busy(app)) << "nothing runs and nothing was started";

  remember_game_start(app);
  clock.advance(29'999ms);
  EXPECT_TRUE(game_busy(app)) << "started, not yet in the process list";
  clock.advance(1ms);
  EXPECT_FALSE(game_busy(app)) << "30 s after the start without a game";

  remember_game_start(app);
  t.add_process(4242, "Z:\\Games\\Skyrim\\skse64_loader.exe");
  EXPECT_TRUE(game_busy(app));
  t.end_process(4242);
  EXPECT_FALSE(game_busy(app)) << "finding the loader forgot the start: the list speaks from then on";

  t.add_process(4243, "/games/skyrim/SKYRIMSE.EXE");
  EXPECT_TRUE(game_busy(app));
  EXPECT_TRUE(process_running(app, kGameImage));
  EXPECT_FALSE(process_running(app, kModOrganizerImage));
}

TEST(GameBusy, AnUnreadableProcessListIsBusyForGuardsAndNotRunningForReports) {
  TestApp t;
  App& app = t.app();
  t.break_process_list();
  EXPECT_TRUE(game_busy(app));
  EXPECT_TRUE(process_may_run(app, kModOrganizerImage));
  EXPECT_FALSE(process_running(app, kGameImage));
  EXPECT_FALSE(process_running(app, kSkseLoaderImage));
  const std::string log = test::read_file(app.log().file());
  EXPECT_THAT(log, HasSubstr("[game] cannot read the process list: "));
  EXPECT_EQ(log.find("[game] cannot read"), log.rfind("[game] cannot read")) << "said once per run";
}

TEST(GameIsRunning, AnswersForTheGameOrItsLoaderAndForgetsTheStart) {
  TestApp t({.clock = test::TestClock::manual});
  App& app = t.app();
  EXPECT_EQ(t.call("game_is_running").value(), false);

  remember_game_start(app);
  t.add_process(7, "skse64_loader.exe");
  EXPECT_EQ(t.call("game_is_running").value(), true);
  EXPECT_TRUE(app.state().game_seen_running.load());
  t.end_process(7);
  EXPECT_EQ(t.call("game_is_running").value(), false);
  EXPECT_FALSE(app.state().game_seen_running.load());
  EXPECT_FALSE(game_busy(app)) << "the start was forgotten when the loader was seen";
}

TEST(UpdateProcesses, TheGameOrMo2BlockAnUpdateAndAnUnreadableListDoesToo) {
  test::TestApp t;
  EXPECT_EQ(check_processes_for_update(t.app()), std::nullopt);
  t.add_process(11, "C:\\Games\\MorvikRP\\ModOrganizer.exe");
  EXPECT_EQ(check_processes_for_update(t.app()), "Mod Organizer 2 nadal działa. Zamknij go i ponów aktualizację.");
  t.app().settings().set(std::string(settings_keys::kMo2Enabled), false);
  EXPECT_EQ(check_processes_for_update(t.app()), std::nullopt) << "MO2 matters only in MO2 mode";
  t.add_process(12, "SkyrimSE.exe");
  EXPECT_EQ(check_processes_for_update(t.app()), "Skyrim lub SKSE nadal działa. Zamknij grę i ponów aktualizację.");
  t.end_process(12);
  t.app().settings().set(std::string(settings_keys::kMo2Enabled), true);
  t.end_process(11);
  t.break_process_list();
  EXPECT_NE(check_processes_for_update(t.app()), std::nullopt) << "what cannot be seen might run";
}

}  // namespace
}  // namespace morvik
