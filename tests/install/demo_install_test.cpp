// The demo world's pack installed into a fresh MO2 instance: archives from its file host (one on
// the slow route) and the Nexus archive that a player without premium fetches by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include "install/archive_acquisition.hpp"
#include "install/plan_source.hpp"
#include "support/demo_backend.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DemoInstall, ModsInstallWhileTheSlowArchiveDownloadsAndAHandDownloadJoinsMidRun) {
  MORVIK_SKIP_ON_WINDOWS(test::kDemoWorldOnLinux);
  test::DemoBackend demo;
  ASSERT_FALSE(demo.base().empty()) << "the devserver did not start";
  auto options = test::backend_at(demo.base());
  options.clock = test::TestClock::manual;
  test::TestApp t(options);
  test::play_in_demo_world(t, demo, t.dir() / "Game");
  t.folders().downloads = t.dir() / "Pobrane";
  const auto plan = fetch_plan(t.app(), std::nullopt, {});
  ASSERT_TRUE(plan.has_value()) << plan.error().message;

  RunContext run{.mo2_mode = true, .game = t.dir() / "Game"};
  run.plan = *plan;
  for (std::size_t i = 0; i < run.plan["mods"].size(); ++i) run.install_list.push_back(i);
  const auto stage = stage_context(t.app(), run);
  ASSERT_TRUE(stage.has_value()) << stage.error();
  auto result = std::async(std::launch::async, [&] { return obtain_and_install(t.app(), run, *stage); });

  // The player: once the list page is open, the Nexus archive goes into the Downloads folder.
  const auto url = demo.base().substr(0, demo.base().find('/', 8));
  httplib::Client host(url);
  bool dropped = false;
  for (int seen = 0; result.wait_for(5ms) != std::future_status::ready;) {
    if (!dropped && t.opener().opened().size() >= 2) {
      const auto archive = host.Get(demo.base().substr(url.size()) + "/files/archives/DemoLights-2.1.7z");
      ASSERT_TRUE(archive && archive->status == 200);
      test::write_file(t.dir() / "Pobrane" / "Demo Lights-1002-2-1-1700000000.7z", archive->body);
      dropped = true;
    }
    if (t.manual_clock()->waits() > seen) {  // each pass of the wait starts 5 s after the last
      seen = t.manual_clock()->waits();
      t.manual_clock()->advance(5s);
    }
  }
  const auto outcome = result.get();
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(run.failures.empty()) << run.failures.front();
  const fs::path mods = t.dir() / "MorvikRP" / "mods";
  for (const char* mod : {"Demo Armors", "Demo Lights", "Morvik Kveld Client Files"})
    EXPECT_TRUE(fs::exists(mods / mod / "meta.ini")) << mod;
  EXPECT_THAT(t.opener().opened()[1], ::testing::HasSubstr("/api/nexus-downloads?need=1002-2002"));

  // Demo Armors went in while the client's archive was still trickling in from the slow route.
  const auto texts = t.sink().progress_texts();
  const auto armors =
      std::ranges::find_if(texts, [](const std::string& text) { return text.starts_with("Instalowanie Demo Armors"); });
  const auto last_piece = std::ranges::find_if(texts.rbegin(), texts.rend(), [](const std::string& text) {
    return text.starts_with("Pobieranie MorvikKveldClient-2.4.0.7z");
  });
  ASSERT_NE(armors, texts.end());
  ASSERT_NE(last_piece, texts.rend());
  EXPECT_LT(armors - texts.begin(), texts.rend() - last_piece - 1)
      << "nothing was installed while the slow archive downloaded";
}

}  // namespace
}  // namespace morvik
