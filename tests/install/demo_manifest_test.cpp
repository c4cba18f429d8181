// The install manifest of the demo world (the devserver that scripts/run starts): real 7z
// archives, their digests, the synthetic game's accepted build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/server_api.hpp"
#include "common/sha256.hpp"
#include "game/game_location.hpp"
#include "install/manifest.hpp"
#include "install/mesh_table.hpp"
#include "support/demo_backend.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;

TEST(DemoManifest, ThePackArchivesMatchTheirDigestsAndTheDemoGamePasses) {
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoBackend demo;
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  test::TestApp t(test::backend_at(demo.base()));
  App& app = t.app();
  const PlanContext context{.mesh_table = load_mesh_table(),
                            .archive_loopback = download_loopback_access(app.env()),
                            .exe_digests = app.state().game_exe_digests,
                            .log = app.log()};
  const ManifestFetch fetch{.http = app.api_http(), .base_url = demo.base(), .query = "", .data_dir = app.data_dir()};

  EXPECT_FALSE(check_game_dir(demo.game_dir(), ClientOffered::no, app.state().game_exe_digests, app.state().file_digests))
      << "before the manifest, the synthetic game is not an accepted build";
  const auto plan = fetch_install_plan(fetch, context);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_TRUE(check_game_dir(demo.game_dir(), ClientOffered::no, app.state().game_exe_digests, app.state().file_digests))
      << "the manifest's gameExes accept it";

  const auto& p = *plan;
  ASSERT_EQ(p["mods"].size(), 3u);
  EXPECT_EQ(p["mods"][2]["name"], "Morvik Kveld Client Files");
  EXPECT_EQ(p["order"], (nlohmann::ordered_json{"Demo Armors", "Lights_separator", "Demo Lights", "Morvik Kveld Client Files"}));
  ASSERT_EQ(p["root"].size(), 2u);
  EXPECT_EQ(p["root"][0]["to"], "d3dx9_42.dll");  // the Engine Fixes preloader's stand-in
  EXPECT_EQ(p["root"][1]["to"], "dinput8.dll");
  EXPECT_EQ(p["creations"]["files"][0]["name"], "ccDEMSSE001-Lantern.esl");
  ASSERT_EQ(p["archives"].size(), 4u);
  for (const auto& archive : p["archives"]) {
    std::string url;
    if (archive["id"] == "demo-lights") {  // hosted on the demo's Nexus
      EXPECT_EQ(archive["source"], (nlohmann::ordered_json{{"type", "nexus"}, {"modId", 1002}, {"fileId", 2002}}));
      url = demo.base() + "/files/archives/" + archive["name"].get<std::string>();
    } else {
      ASSERT_EQ(archive["source"]["type"], "url");
      url = archive["source"]["url"];
    }
    const auto target = t.dir() / archive["name"].get<std::string>();
    const auto got = download(app.download_http(), DownloadRequest{.url = url, .target = target,
                                                                   .loopback = LoopbackAccess::allowed});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(sha256_file(target).value_or(""), archive["hash"]) << archive["name"];
    EXPECT_EQ(std::filesystem::file_size(target), archive["size"].get<std::uint64_t>());
  }

  // Unchanged on the server: the second fetch is answered from the cache.
  ASSERT_TRUE(fetch_install_plan(fetch, context).has_value());
  for (int i = 0; i < 100 && !demo.said("/kveld/api/manifest -> 304"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(demo.said("GET /kveld/api/manifest -> 304"));
}

}  // namespace
}  // namespace morvik
