#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "app/command_table.hpp"
#include "app/log.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using test::TestApp;

TEST(CommandTable, ListsEveryCommandOnce) {
  std::set<std::string_view> names;
  for (const auto& definition : command_table()) {
    EXPECT_TRUE(names.insert(definition.name).second) << definition.name;
    EXPECT_FALSE(definition.owner.empty()) << definition.name;
  }
  EXPECT_EQ(names.size(), 39u);
  ASSERT_NE(find_command_definition("game_create_isolated"), nullptr);
  EXPECT_EQ(find_command_definition("game_create_isolated")->mode, Mode::background);
  EXPECT_EQ(find_command_definition("install_start")->mode, Mode::sync);
  EXPECT_EQ(find_command_definition("Settings_load"), nullptr) << "names match exactly";
}

TEST(Dispatcher, CommandsWithoutHandlerAreUnknown) {
  TestApp t;
  for (const std::string name : {"no_such_command", "install_starts", "SETTINGS_LOAD"}) {
    const auto r = t.call(name, {{"mode", "auto"}, {"opts", json::object()}});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "command " + name + " not found");
  }
}

TEST(Dispatcher, RejectsBadArgumentsBeforeTheHandlerRuns) {
  TestApp t;
  App& app = t.app();
  Dispatcher d(app);
  int runs = 0;
  const auto count = [&runs](App&, const json&) -> CommandResult {
    ++runs;
    return nullptr;
  };
  for (const auto name : {"game_check_path", "graphics_save_fov", "game_create_isolated", "settings_save"}) {
    d.add(name, count);
  }

  struct Case {
    std::string command;
    json args;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"game_check_path", {{"dir", "C:\\Games"}}, ""},
      {"game_check_path", json::object(), "missing required argument dir for command game_check_path"},
      {"game_check_path", {{"dir", nullptr}}, "missing required argument dir for command game_check_path"},
      {"game_check_path", {{"dir", 5}}, "invalid argument dir for command game_check_path: expected a string"},
      {"game_check_path", json::array({"C:\\"}), "invalid arguments for command game_check_path: expected an object"},
      {"graphics_save_fov", {{"v", 90.5}}, ""},
      {"graphics_save_fov", {{"v", "90"}}, "invalid argument v for command graphics_save_fov: expected a number"},
      {"game_create_isolated", {{"opts", json::object()}}, ""},
      {"game_create_isolated", {{"baseDir", nullptr}, {"opts", json::object()}}, ""},
      {"game_create_isolated", {{"baseDir", 1}, {"opts", json::object()}},
       "invalid argument baseDir for command game_create_isolated: expected a string"},
      {"game_create_isolated", {{"opts", "x"}}, "invalid argument opts for command game_create_isolated: expected an object"},
      {"settings_save", {{"data", nullptr}}, ""},
      {"settings_save", json::object(), "missing required argument data for command settings_save"},
  };
  for (const auto& c : cases) {
    const int before = runs;
    std::promise<CommandResult> settled;
    d.invoke(c.command, c.args, [&](CommandResult r) { settled.set_value(std::move(r)); });
    const auto r = settled.get_future().get();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.command << " " << c.args.dump();
      EXPECT_EQ(runs, before + 1);
    } else {
      ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(runs, before) << "no launcher code runs for a rejected call";
    }
  }
}

TEST(Dispatcher, SyncOnCallerBackgroundOnWorkerAndHandlerFaultsReject) {
  TestApp t;
  Dispatcher d(t.app());
  const auto caller = std::this_thread::get_id();
  std::thread::id sync_thread;
  std::promise<std::thread::id> background_thread;
  std::promise<void> release;
  auto released = release.get_future().share();
  d.add("game_detect_path", [&](App&, const json&) -> CommandResult {
    sync_thread = std::this_thread::get_id();
    return json{{"path", nullptr}};
  });
  d.add("api_status", [&](App&, const json&) -> CommandResult {
    background_thread.set_value(std::this_thread::get_id());
    released.wait();  // still running while invoke() has long returned
    return json{{"ok", true}};
  });
  d.add("mo2_status", [](App&, const json&) -> CommandResult { throw std::runtime_error("boom"); });

  bool sync_done = false;
  d.invoke("game_detect_path", json::object(), [&](CommandResult r) { sync_done = r.has_value(); });
  EXPECT_TRUE(sync_done) << "a sync command completes before invoke returns";
  EXPECT_EQ(sync_thread, caller);

  std::promise<CommandResult> settled;
  d.invoke("api_status", json::object(), [&](CommandResult r) { settled.set_value(std::move(r)); });
  EXPECT_NE(background_thread.get_future().get(), caller);
  release.set_value();
  EXPECT_EQ(settled.get_future().get().value(), (json{{"ok", true}}));

  CommandResult faulted;
  d.invoke("mo2_status", json::object(), [&](CommandResult r) { faulted = std::move(r); });
  ASSERT_FALSE(faulted.has_value());
  EXPECT_EQ(faulted.error(), "command mo2_status failed: boom");
}

TEST(DispatcherDeathTest, RegisteringTwiceIsAProgrammingError) {
  TestApp t;
  EXPECT_DEATH(t.dispatcher().add("settings_load", [](App&, const json&) -> CommandResult { return nullptr; }),
               "registered twice");
  EXPECT_DEATH(t.dispatcher().add("not_in_table", [](App&, const json&) -> CommandResult { return nullptr; }),
               "outside the command table");
}

TEST(Events, ReachTheSinkOnlyOnceAttached) {
  test::TestAppOptions options;
  options.attach_sink = false;
  TestApp t(options);
  t.app().emit("install:progress", {{"phase", "mods"}});  // dropped: nobody listens yet
  t.app().attach_event_sink(t.shared_sink());
  emit_install_log(t.app(), "mods", "Sprawdzanie plików", 4);
  emit_install_progress(t.app(), "download", "Skyrim.esm", 2, 9);
  const auto events = t.sink().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "install:progress");
  EXPECT_EQ(events[0].second, json::parse(R"({"phase":"mods","file":"Sprawdzanie plików","index":0,"total":4,"skipped":false})"));
  EXPECT_EQ(events[1].second, json::parse(R"({"phase":"download","file":"Skyrim.esm","index":2,"total":9,"skipped":false})"));
}

TEST(Log, AppendsPlainLines) {
  TestApp t;
  test::write_file(t.app().log().file(), "[old] kept\n");
  t.app().log().write("[install] one");
  t.app().log().write("[mo2] two");
  EXPECT_EQ(test::read_file(t.app().log().file()), "[old] kept\n[install] one\n[mo2] two\n");
}

TEST(Log, EachWriteIsOneLineInTheFileAndOnTheConsole) {
  struct Case {
    std::string text;
    std::string line;  // as written, without its line end
  };
  const std::vector<Case> cases = {
      {"[discord] logged in as eve\n[discord] logged in as admin", "[discord] logged in as eve\\n[discord] logged in as admin"},
      {"[api] a\r\nb\tc\n", "[api] a\\r\\nb\\tc\\n"},
      {std::string("[api] \0\x1b[2J\x7f\x1f", 13), "[api] \\x00\\x1b[2J\\x7f\\x1f"},
      {"[install] Zażółć gęślą jaźń – „Morvik”", "[install] Zażółć gęślą jaźń – „Morvik”"},
      {"", ""},
  };
  test::TempDir dir;
  Log log(dir / "install.log", Log::Console::standard_error);
  std::string expected;
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    log.write(c.text);
    expected += c.line + "\n";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(test::read_file(log.file()), expected);
}

}  // namespace
}  // namespace morvik
