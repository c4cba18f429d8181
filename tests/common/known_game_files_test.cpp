#include "common/known_game_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvik {
namespace {

TEST(VanillaPlugins, TheBaseMastersInLoadOrderThenTheResourcePack) {
  EXPECT_THAT(kBaseMasters,
              ::testing::ElementsAre("skyrim.esm", "update.esm", "dawnguard.esm", "hearthfires.esm", "dragonborn.esm"));
  EXPECT_THAT(kVanillaPlugins, ::testing::ElementsAre("skyrim.esm", "update.esm", "dawnguard.esm", "hearthfires.esm",
                                                      "dragonborn.esm", "_resourcepack.esl"));
}

TEST(VanillaPlugins, KnownInAnyLetterCase) {
  struct Case {
    std::string name;
    bool base_master;
    bool vanilla;
  };
  const std::vector<Case> cases = {
      {"Skyrim.esm", true, true},
      {"UPDATE.ESM", true, true},
      {"Dawnguard.esm", true, true},
      {"HearthFires.esm", true, true},
      {"dragonborn.esm", true, true},
      {"_ResourcePack.esl", false, true},
      {"Skyrim.esp", false, false},
      {"Dawnguard.esl", false, false},
      {"skyrim.esm.bak", false, false},
      {"Data/Skyrim.esm", false, false},  // a file name, not a path
      {"ccBGSSSE001-Fish.esm", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_base_master(c.name), c.base_master) << c.name;
    EXPECT_EQ(is_vanilla_plugin(c.name), c.vanilla) << c.name;
  }
}

}  // namespace
}  // namespace morvik
