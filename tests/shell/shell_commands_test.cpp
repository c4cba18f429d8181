#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using test::TestApp;
using test::write_file;

TEST(OpenExternal, OnlyWebAddressesReachTheOpener) {
  TestApp t;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://discord.gg/morvik", true}, {"http://example.com", true}, {"https://", true},
      {"mailto:admin@example.com", false}, {"file:///etc/passwd", false}, {"HTTPS://example.com", false},
      {"javascript:alert(1)", false},      {"", false}};
  for (const auto& [url, opens] : cases) {
    const auto before = t.opener().opened().size();
    const auto r = t.call("open_external", {{"url", url}});
    ASSERT_TRUE(r.has_value()) << url;
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(t.opener().opened().size(), before + (opens ? 1 : 0)) << url;
  }
  t.opener().fail_with("no handler");
  EXPECT_EQ(t.call("open_external", {{"url", "https://x"}}).value(), nullptr) << "an opener failure is not reported";
}

TEST(DialogOpenFolder, TitleAndAnswer) {
  TestApp t;
  EXPECT_EQ(t.call("dialog_open_folder", {{"title", ""}}).value(), nullptr);
  EXPECT_EQ(t.call("dialog_open_folder", {{"title", nullptr}}).value(), nullptr);
  t.picker().answer = "/games/Skyrim Special Edition";
  EXPECT_EQ(t.call("dialog_open_folder").value(), "/games/Skyrim Special Edition");
  EXPECT_EQ(t.picker().titles,
            (std::vector<std::string>{"", "Select Skyrim Installation Folder", "Select Skyrim Installation Folder"}));
}

TEST(FolderOpen, ResolvesEachKind) {
  TestApp t;
  const auto open = [&](const std::string& kind) { return t.call("folder_open", {{"kind", kind}}).value(); };
  const auto failure = [](const std::string& error) { return json{{"success", false}, {"error", error}}; };
  const json success = {{"success", true}};

  EXPECT_EQ(open("Install"), failure("That folder does not exist yet."));
  EXPECT_EQ(open("skyrim"), failure(" does not exist yet."));
  EXPECT_EQ(open("install"), failure("C:\\MorvikRP does not exist yet."));

  const auto my_games = t.home() / "Documents" / "My Games";
  EXPECT_EQ(open("logs"), failure((my_games / "Skyrim Special Edition" / "SKSE").string() + " does not exist yet."));

  // A profile folder missing Skyrim.ini is skipped for the next one that has both files.
  write_file(my_games / "Skyrim Special Edition" / "SkyrimPrefs.ini", "");
  write_file(my_games / "Skyrim Special Edition GOG" / "SkyrimPrefs.ini", "");
  write_file(my_games / "Skyrim Special Edition GOG" / "Skyrim.ini", "");
  const auto gog_logs = my_games / "Skyrim Special Edition GOG" / "SKSE";
  std::filesystem::create_directories(gog_logs);
  EXPECT_EQ(open("logs"), success);

  const auto base = t.dir() / "base";
  std::filesystem::create_directories(base);
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"baseDirPath", base.string()}, {"skyrimPath", base.string()}}}}));
  EXPECT_EQ(open("install"), success);
  EXPECT_EQ(open("skyrim"), success);
  EXPECT_EQ(t.opener().opened(), (std::vector<std::string>{gog_logs.string(), base.string(), base.string()}));

  t.opener().fail_with("xdg-open: No such file or directory");
  EXPECT_EQ(open("install"), failure("xdg-open: No such file or directory"));
}

TEST(FolderOpen, HandsTheOpenerAnAbsolutePathOnly) {
  TestApp t;
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directories(t.dir() / "--help");
  std::filesystem::current_path(t.dir().path());
  ASSERT_TRUE(t.call("settings_save", {{"data", {{"skyrimPath", "--help"}}}}));
  const json answer = t.call("folder_open", {{"kind", "skyrim"}}).value();
  std::filesystem::current_path(before);
  EXPECT_EQ(answer, json({{"success", true}}));
  EXPECT_EQ(t.opener().opened(), (std::vector<std::string>{(t.dir() / "--help").string()}));
}

}  // namespace
}  // namespace morvik
