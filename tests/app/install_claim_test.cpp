// One install at a time for each installation base folder: the install-type commands of this and
// of any other launcher process take the same lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/install_claim.hpp"
#include "app/settings_keys.hpp"
#include "support/pe_builder.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCancelFirst = "An install is already running - cancel it first.";

struct Case {
  const char* command;
  json args;
};

TEST(InstallClaim, EveryInstallCommandIsRefusedWhileAnotherLauncherHoldsTheBaseFolder) {
  test::TestApp t;
  const fs::path base = t.dir() / "MorvikRP";
  const fs::path game = t.dir() / "Skyrim";
  test::write_pe_image(game / "SkyrimSE.exe", test::PeOptions{});
  test::write_file(base / "ModOrganizer.exe", "");
  t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                               {std::string(settings_keys::kBaseDirPath), base.string()},
                               {std::string(settings_keys::kMo2Enabled), true}});
  // Another launcher process holds the lock (a lock of another open file refuses this one alike).
  auto other = try_lock_file_exclusive(base / std::string(kInstallLockName));
  ASSERT_TRUE(other && *other);

  const std::vector<Case> cases = {{"game_create_isolated", {{"opts", json::object()}}},
                                   {"install_masters", {{"opts", json::object()}}},
                                   {"install_skse", {{"opts", json::object()}}},
                                   {"install_mo2_only", {{"opts", json::object()}}}};
  for (const auto& c : cases) {
    EXPECT_EQ(t.call(c.command, c.args), (json{{"success", false}, {"error", kCancelFirst}})) << c.command;
  }
  t.sink().clear();
  EXPECT_EQ(t.call("install_start", {{"mode", "modlist"}, {"opts", json::object()}}), json());
  const auto events = t.sink().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, json>{"install:complete",
                                                         {{"success", false},
                                                          {"error", "An install is already running - wait for it to finish."}}}));
  EXPECT_EQ(t.sink().progress_texts(),
            std::vector<std::string>{"Instalacja już trwa. Najpierw naciśnij Anuluj, aby ją zatrzymać."});
  EXPECT_EQ(t.call("mo2_open"),
            (json{{"success", false}, {"error", "Instalacja już trwa. Otwórz MO2 po jej zakończeniu."}}));
  EXPECT_FALSE(t.app().state().install.busy()) << "a refused claim keeps nothing";

  // The other launcher ended (or was killed): its lock file stays and blocks nothing.
  other->reset();
  for (const auto& c : {cases[0], cases[1]}) {  // those that reach no outside host
    const auto answer = t.call(c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_NE(answer->value("error", ""), kCancelFirst) << c.command;
  }
  EXPECT_FALSE(t.app().state().install.busy());
  EXPECT_TRUE(fs::exists(base / std::string(kInstallLockName)));
}

TEST(InstallClaim, ARunThatMovesToAnotherBaseFolderHoldsBoth) {
  test::TestApp t;
  const fs::path first = t.dir() / "MorvikRP";
  const fs::path second = t.dir() / "Other" / "MorvikRP";
  auto claim = claim_install(t.app(), first);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim_install(t.app(), second), std::unexpected(std::string(kCancelFirst))) << "one run per launcher";
  EXPECT_EQ(claim->also_lock(first / "."), true) << "its own base counts as locked";
  EXPECT_EQ(claim->also_lock(second), true);
  EXPECT_EQ(try_lock_file_exclusive(second / std::string(kInstallLockName)).value().has_value(), false);
  EXPECT_EQ(try_lock_file_exclusive(first / std::string(kInstallLockName)).value().has_value(), false);
  claim->release();
  EXPECT_FALSE(t.app().state().install.busy());
  EXPECT_TRUE(try_lock_file_exclusive(second / std::string(kInstallLockName)).value().has_value());
  EXPECT_FALSE(install_in_progress(t.app(), first));
}

}  // namespace
}  // namespace morvik
