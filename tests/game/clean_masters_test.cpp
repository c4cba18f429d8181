#include "game/clean_masters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "platform/process_runner.hpp"
#include "support/demo_backend.hpp"
#include "support/platform_skip.hpp"
#include "support/fake_http_server.hpp"
#include "support/pe_builder.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;
namespace fs = std::filesystem;

std::string bytes_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 5)) % 251);
  return out;
}

// Masters of scaled-down sizes, their cleaned forms and real xdelta3 patches between them, a
// table naming them, and a backend that serves the patches.
class MasterWorld {
 public:
  struct Master {
    std::string name{};
    std::string store{};
    std::string patch{};
    std::string original{};
    std::string cleaned{};
    std::string patch_bytes{};
    bool cleaned_digest = true;
    bool patch_digest = true;
  };

  explicit MasterWorld(const fs::path& dir) : m_dir(dir) {
    add({.name = "Update.esm", .store = "GOG", .patch = "Update_GOG.vcdiff", .original = bytes_of(3000, 1), .cleaned = bytes_of(2500, 2)});
    add({.name = "Update.esm", .store = "Steam", .patch = "Update_Steam.vcdiff", .original = bytes_of(2990, 3),
         .cleaned = bytes_of(2490, 4), .cleaned_digest = false});
    add({.name = "Dawnguard.esm", .store = "GOG", .patch = "Dawnguard_GOG.vcdiff", .original = bytes_of(4000, 5),
         .cleaned = bytes_of(3500, 6)});
    add({.name = "ccQDRSSE001-SurvivalMode.esl", .store = "Shared", .patch = "ccQDRSSE001-SurvivalMode.vcdiff",
         .original = bytes_of(1000, 7), .cleaned = bytes_of(900, 8), .patch_digest = false});
    m_server.server().Get(R"(/kveld/files/cleaned-masters/([A-Za-z0-9_.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      for (const auto& m : m_masters) {
        if (m.patch == req.matches[1].str()) {
          res.set_content(corrupt_patches ? m.patch_bytes + "x" : m.patch_bytes, "application/octet-stream");
          return;
        }
      }
      res.status = 404;
    });
  }

  void add(Master m) {
    const fs::path work = m_dir / "make" / m.patch;
    test::write_file(work / "original", m.original);
    test::write_file(work / "cleaned", m.cleaned);
    ProcessRequest encode{.program = test::xdelta3_program(),
                          .args = {"-e", "-f", "-s", (work / "original").string(), (work / "cleaned").string(),
                                   (work / "patch").string()}};
    EXPECT_TRUE(run_process(encode).value().succeeded());
    m.patch_bytes = test::read_file(work / "patch");
    m_masters.push_back(std::move(m));
  }

  [[nodiscard]] const Master& master(std::string_view patch) const {
    return *std::ranges::find_if(m_masters, [&](const Master& m) { return m.patch == patch; });
  }

  // The table file, rows in the order of first appearance.
  [[nodiscard]] fs::path table_file() const {
    json rows = json::array();
    for (const auto& m : m_masters) {
      auto row = std::ranges::find_if(rows, [&](const json& r) { return r["master"] == m.name; });
      if (row == rows.end()) {
        rows.push_back(json{{"master", m.name}, {"variants", json::array()}});
        row = rows.end() - 1;
      }
      (*row)["variants"].push_back(json{{"store", m.store},
                                        {"patch", m.patch},
                                        {"patchSha256", m.patch_digest ? json(sha256_hex(m.patch_bytes)) : json()},
                                        {"originalSize", m.original.size()},
                                        {"cleanedSize", m.cleaned.size()},
                                        {"cleanedSha256", m.cleaned_digest ? json(sha256_hex(m.cleaned)) : json()}});
    }
    const fs::path file = m_dir / "masters.json";
    test::write_file(file, json{{"masters", rows}}.dump());
    return file;
  }

  [[nodiscard]] std::string api_url() const { return m_server.url("/kveld"); }

  std::atomic<int> requests{0};
  std::atomic<bool> corrupt_patches{false};

 private:
  fs::path m_dir;
  std::vector<Master> m_masters;
  test::FakeHttpServer m_server;
};

struct MasterSetup {
  explicit MasterSetup(test::TestApp& t, MasterWorld& world) : app(t) {
    t.env().set("MORVIK_MASTERS_TABLE", world.table_file().string());
    t.env().set("PATH", test::tools_path());
    t.app().settings().set_many({{std::string(settings_keys::kBaseDirPath), (t.dir() / "MorvikRP").string()}});
    table = master_table(t.app()).value();
  }
  test::TestApp& app;
  MasterTable table;
};

std::string log_text(test::TestApp& t) { return test::read_file(t.app().data_dir() / "install.log"); }

TEST(MasterTable, TheShippedTableHoldsTheSevenMastersWithoutInventedDigests) {
  const MasterTable& table = shipped_master_table();
  ASSERT_EQ(table.size(), 7u);
  EXPECT_EQ(table[0].master, "Update.esm");
  EXPECT_EQ(table[0].variants[1].original_size, 18874041u);
  EXPECT_EQ(table[0].variants[1].cleaned_size, 17752506u);
  EXPECT_EQ(table[6].master, "ccQDRSSE001-SurvivalMode.esl");
  for (const auto& row : table) {
    for (const auto& variant : row.variants) EXPECT_FALSE(variant.patch_sha256 || variant.cleaned_sha256) << variant.patch;
  }
  for (const char* bad : {R"({"masters": [{"master": "../x.esm", "variants": []}]})",
                          R"({"masters": [{"master": "A.esm", "variants": [{"store": "S", "patch": "a/b", "originalSize": 1, "cleanedSize": 1}]}]})",
                          R"({"masters": [{"master": "A.esm", "variants": [{"store": "S", "patch": "p", "originalSize": 1, "cleanedSize": 1, "patchSha256": "abc"}]}]})",
                          R"({"masters": [{"master": "A.esm", "variants": []}]})", "[]"}) {
    EXPECT_FALSE(parse_master_table(bad).has_value()) << bad;
  }
}

TEST(CleanMasters, EachVariantIsPatchedFromTheBundleOrTheBackendAndOnlyOnce) {
  test::TestApp t;
  MasterWorld world(t.dir().path());
  MasterSetup s(t, world);
  t.env().set("API_URL", world.api_url());
  const fs::path game = t.dir() / "game";
  // The Data folder in other letters: masters are found as Windows would find them.
  test::write_file(game / "data" / "update.esm", world.master("Update_Steam.vcdiff").original);
  test::write_file(game / "data" / "Dawnguard.esm", world.master("Dawnguard_GOG.vcdiff").original);
  test::write_file(game / "data" / "Original ESMs backups" / "Update.esm", "left by another tool");
  test::write_file(t.dir() / "resources" / "cleaned-masters" / "Dawnguard_GOG.vcdiff", world.master("Dawnguard_GOG.vcdiff").patch_bytes);

  const auto first = clean_masters(t.app(), game, s.table, {.strict = true});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->cleaned, 2);
  EXPECT_EQ(first->note, std::nullopt);
  EXPECT_EQ(test::read_file(game / "data" / "update.esm"), world.master("Update_Steam.vcdiff").cleaned);
  EXPECT_EQ(test::read_file(game / "data" / "Dawnguard.esm"), world.master("Dawnguard_GOG.vcdiff").cleaned);
  EXPECT_FALSE(fs::exists(game / "data" / "Original ESMs backups"));
  EXPECT_FALSE(fs::exists(game / "data" / "update.esm.morvik-kveld-tmp"));
  EXPECT_EQ(world.requests.load(), 1) << "only the patch the resource folder lacks is downloaded";
  EXPECT_TRUE(fs::exists(t.dir() / "MorvikRP" / "downloads" / "cleaned-masters" / "Dawnguard_GOG.vcdiff"));
  EXPECT_THAT(t.sink().progress_texts(), ElementsAre("Cleaning masters… 0% (1/3, Update.esm Steam)",
                                             "Cleaning masters… 33% (2/3, Dawnguard.esm GOG)"));
  EXPECT_THAT(log_text(t), HasSubstr("[masters] cleaned Update.esm (Steam)\n"));
  EXPECT_TRUE(masters_cleaned(game, s.table));

  // Clean now: decided by size, nothing read, nothing fetched.
  t.sink().clear();
  EXPECT_EQ(clean_masters(t.app(), game, s.table, {.strict = true})->cleaned, 0);
  EXPECT_TRUE(t.sink().progress_texts().empty());
  EXPECT_EQ(world.requests.load(), 1);
}

TEST(CleanMasters, UnknownSizesAndFailuresLeaveMastersAsShippedStrictOrNot) {
  test::TestApp t;
  MasterWorld world(t.dir().path());
  MasterSetup s(t, world);
  t.env().set("API_URL", world.api_url());
  world.corrupt_patches = true;
  const fs::path game = t.dir() / "game";
  const std::string dawnguard = world.master("Dawnguard_GOG.vcdiff").original;
  test::write_file(game / "Data" / "Update.esm", std::string(1234, 'u'));
  test::write_file(game / "Data" / "Dawnguard.esm", dawnguard);
  test::write_file(game / "Data" / "ccQDRSSE001-SurvivalMode.esl", world.master("ccQDRSSE001-SurvivalMode.vcdiff").original);
  // A cached patch that is not the right one is not used.
  test::write_file(t.dir() / "MorvikRP" / "downloads" / "cleaned-masters" / "Dawnguard_GOG.vcdiff", "stale");

  const auto lenient = clean_masters(t.app(), game, s.table, {});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->cleaned, 0);
  EXPECT_EQ(lenient->note,
            "No cleaned-master patch for Update.esm (size 1234); they stay as shipped. Could not clean Dawnguard.esm, "
            "ccQDRSSE001-SurvivalMode.esl; they stay as shipped (see install.log, or use Clean Masters under Troubleshooting).");
  EXPECT_EQ(test::read_file(game / "Data" / "Dawnguard.esm"), dawnguard);
  EXPECT_EQ(test::read_file(t.dir() / "MorvikRP" / "downloads" / "cleaned-masters" / "Dawnguard_GOG.vcdiff"), "stale")
      << "a download that fails its checksum is not kept";
  EXPECT_THAT(log_text(t), HasSubstr("[masters] Could not clean Dawnguard.esm: Dawnguard_GOG.vcdiff failed its checksum after download\n"));
  EXPECT_THAT(log_text(t), HasSubstr("[masters] Could not clean ccQDRSSE001-SurvivalMode.esl: no checksum is known for "
                                     "ccQDRSSE001-SurvivalMode.vcdiff\n"));

  const auto strict = clean_masters(t.app(), game, s.table, {.strict = true});
  EXPECT_EQ(strict.error(), "Could not clean Dawnguard.esm: Dawnguard_GOG.vcdiff failed its checksum after download");

  // A patch that makes another file than the table's cleaned master: the master stays, no output left.
  world.corrupt_patches = false;
  MasterWorld other(t.dir() / "other");
  test::write_file(t.dir() / "resources" / "cleaned-masters" / "Dawnguard_GOG.vcdiff",
                   other.master("Update_GOG.vcdiff").patch_bytes);
  auto table = s.table;
  table[1].variants[0].patch_sha256 = sha256_hex(other.master("Update_GOG.vcdiff").patch_bytes);
  const auto wrong = clean_masters(t.app(), game, table, {.strict = true});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error(), HasSubstr("Could not clean Dawnguard.esm: "));
  EXPECT_EQ(test::read_file(game / "Data" / "Dawnguard.esm"), dawnguard);
  EXPECT_FALSE(fs::exists(game / "Data" / "Dawnguard.esm.morvik-kveld-tmp"));
}

TEST(CleanMasters, ASteam17104BuildAndAMissingXdelta3) {
  test::TestApp t;
  MasterWorld world(t.dir().path());
  MasterSetup s(t, world);
  const fs::path game = t.dir() / "game";
  test::write_file(game / "Data" / "Dawnguard.esm", world.master("Dawnguard_GOG.vcdiff").original);
  test::write_file(game / "Data" / "Original ESMs backups" / "x", "");

  t.env().set("PATH", (t.dir() / "empty").string());
  EXPECT_EQ(clean_masters(t.app(), game, s.table, {.strict = true}).error(),
            "xdelta3.exe is missing from the launcher install. Reinstall the launcher.");

  test::PeOptions steam17104;
  steam17104.version = std::array<std::uint16_t, 4>{1, 7, 104, 0};
  test::write_pe_image(game / "SkyrimSE.exe", steam17104);
  test::write_file(game / "steam_api64.dll", "");
  const auto untouched = clean_masters(t.app(), game, s.table, {.strict = true});
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(untouched->cleaned, 0);
  EXPECT_TRUE(fs::exists(game / "Data" / "Original ESMs backups" / "x")) << "that build is left exactly as it is";
  EXPECT_FALSE(masters_cleaned(t.dir() / "nothing", s.table));
}

TEST(InstallMasters, ForcePutsThePlayersMastersBackIntoTheCopyAndCleansThemAgain) {
  test::TestApp t;
  MasterWorld world(t.dir().path());
  MasterSetup s(t, world);
  t.env().set("API_URL", world.api_url());
  const fs::path own = t.dir() / "Skyrim";
  const fs::path copy = t.dir() / "MorvikRP" / "skyrim";
  for (const auto& game : {own, copy}) test::write_pe_image(game / "SkyrimSE.exe", test::PeOptions{});
  t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), own.string()},
                               {std::string(settings_keys::kIsolatedGame), true}});
  const auto& update = world.master("Update_GOG.vcdiff");
  test::write_file(own / "Data" / "Update.esm", update.original);
  test::write_file(copy / "Data" / "Update.esm", "damaged by a tool, another size");

  const auto plain = t.call("install_masters", {{"opts", json::object()}});
  EXPECT_EQ(plain, (json{{"success", true}, {"cleaned", 0},
                         {"warning", "No cleaned-master patch for Update.esm (size 31); they stay as shipped."}}));
  const auto forced = t.call("install_masters", {{"opts", {{"force", true}}}});
  EXPECT_EQ(forced, (json{{"success", true}, {"cleaned", 1}, {"warning", nullptr}}));
  EXPECT_EQ(test::read_file(copy / "Data" / "Update.esm"), update.cleaned);
  EXPECT_EQ(test::read_file(own / "Data" / "Update.esm"), update.original) << "the player's own stays as it was";
  EXPECT_THAT(log_text(t), HasSubstr("[masters] restored Update.esm from " + (own / "Data" / "Update.esm").string()));

  const auto claim = t.app().state().install.try_claim();
  EXPECT_EQ(t.call("install_masters", {{"opts", json::object()}}),
            (json{{"success", false}, {"error", "An install is already running - cancel it first."}}));
}

TEST(DemoMasters, TheDemoGamesMastersAreCleanedWithTheDemosPatches) {
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoBackend demo;
  ASSERT_FALSE(demo.base().empty());
  test::TestApp t(test::backend_at(demo.base()));
  const fs::path game = t.dir() / "Skyrim";
  fs::copy(demo.game_dir(), game, fs::copy_options::recursive);
  t.env().set("MORVIK_MASTERS_TABLE", demo.masters_table());
  t.env().set("PATH", test::tools_path());
  t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                               {std::string(settings_keys::kIsolatedGame), false},
                               {std::string(settings_keys::kBaseDirPath), (t.dir() / "MorvikRP").string()}});
  const auto table = master_table(t.app()).value();
  EXPECT_FALSE(masters_cleaned(game, table));

  // Anuluj at the first master ends this run, and only this one.
  std::atomic<bool> pressed{false};
  t.sink().on_event([&](std::string_view event, const json& payload) {
    if (event == "install:progress" && payload.value("file", "").starts_with("Cleaning masters") &&
        !pressed.exchange(true)) {
      (void)t.call("install_cancel");
    }
  });
  const auto cancelled = t.call("install_masters", {{"opts", json::object()}});
  t.sink().on_event(nullptr);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(cancelled, (json{{"success", false}, {"error", "Instalacja anulowana."}}));
  EXPECT_FALSE(masters_cleaned(game, table));

  const auto cleaned = t.call("install_masters", {{"opts", json::object()}});
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, (json{{"success", true}, {"cleaned", 3}, {"warning", nullptr}})) << cleaned->dump();
  EXPECT_TRUE(masters_cleaned(game, table));
  EXPECT_TRUE(demo.said("/kveld/files/cleaned-masters/Dawnguard_Steam.vcdiff -> 200"));
}

}  // namespace
}  // namespace morvik
