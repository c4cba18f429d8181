#include "mo2/downloads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <future>
#include <sstream>

#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "platform/process_runner.hpp"
#include "support/breaking_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::vector<std::string> log_lines_with(test::TestApp& t, std::string_view text) {
  std::vector<std::string> found;
  std::istringstream log(test::read_file(t.app().data_dir() / "install.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// An app whose installation base folder is inside its own temporary folder.
fs::path use_base(test::TestApp& t) {
  const fs::path base = t.dir() / "MorvikRP";
  t.app().settings().set_many({{std::string(settings_keys::kBaseDirPath), base.string()}});
  return base;
}

TEST(WatchedFolders, OrderOptionalSourcesAndDuplicates) {
  test::TempDir dir;
  const fs::path base = dir / "Base";
  MapEnvironment env;
  env.set("USERPROFILE", "/home/gracz");
  WatchedFolderInputs inputs{.base = base, .default_base = "/home/gracz/MorvikRP", .env = env, .archives_path = "   "};

  // No APPDATA or PROGRAMDATA, an archivesPath of spaces: only the launcher's folders and Downloads.
  EXPECT_THAT(watched_folders(inputs),
              ElementsAre(base / "downloads", base / "MorvikKveld/downloads", "/home/gracz/MorvikRP/MorvikKveld/downloads",
                          "/home/gracz/Downloads"));

  env.set("APPDATA", "/ad");
  env.set("PROGRAMDATA", "/pd/");
  env.set("MORVIK_ARCHIVES_DIR", "/arch");
  inputs.archives_path = "/ARCH/";  // the same folder in other letters: dropped
  inputs.desktop_downloads = "/home/gracz/Pobrane";
  EXPECT_THAT(watched_folders(inputs),
              ElementsAre(base / "downloads", base / "MorvikKveld/downloads", "/home/gracz/MorvikRP/MorvikKveld/downloads",
                          "/ad/Vortex/downloads/skyrimse", "/ad/Vortex/downloads/skyrimspecialedition", "/ad/Vortex/downloads",
                          "/ad/Vortex/skyrimse/downloads", "/home/gracz/Pobrane", "/arch", "/arch/skyrimse",
                          "/arch/skyrimspecialedition", "/pd/Vortex/downloads/skyrimse",
                          "/pd/Vortex/downloads/skyrimspecialedition", "/pd/Vortex/downloads", "/pd/Vortex/skyrimse/downloads"));

  // The runtime's own base inside a launcher folder also watches the parent's downloads.
  const MapEnvironment bare;
  const WatchedFolderInputs runtime{.base = dir / "Kveld" / "steam-1.7.104", .default_base = "/d", .env = bare};
  EXPECT_EQ(watched_folders(runtime).size(), 3u) << "the parent is no launcher folder";
  test::write_file(dir / "Kveld" / "morvik-instance.txt", "");
  EXPECT_EQ(watched_folders(runtime).back(), dir / "Kveld" / "downloads");
}

TEST(DownloadNames, CandidatesFilePatternsAndMetaFiles) {
  for (const auto& [name, candidate] : std::vector<std::pair<std::string, bool>>{
           {"a.7z", true}, {"B.ZIP", true}, {"c.Rar", true}, {"a.7z.unfinished", false}, {"a.7z.meta", false}, {"7z", false}}) {
    EXPECT_EQ(is_candidate_archive(name), candidate) << name;
  }

  const RE2 skse(file_name_pattern(30379, "Skyrim Script Extender (SKSE64)"));
  ASSERT_TRUE(skse.ok());
  for (const auto& [name, matches] : std::vector<std::pair<std::string, bool>>{
           {"Skyrim Script Extender-30379-2-2-6.7z", true},
           {"30379.7z", true},
           {"SKYRIM_script_EXTENDER_skse64.zip", true},
           {"130379.7z", false},
           {"303790.7z", false},
           {"Skyrim Script Extender (SKSE64) 2.2.6.7z", true},
           {"skyrim script extender.7z", false},  // the name's fourth word, "skse", is missing
           {"extender script skyrim skse.7z", false}}) {
    EXPECT_EQ(RE2::PartialMatch(name, skse), matches) << name;
  }
  EXPECT_EQ(file_name_pattern(7, "a b c"), "(?i)(?:^|[^0-9])7(?:[^0-9]|$)") << "no words of four letters";

  EXPECT_EQ(meta_file_id("[General]\r\ngameName=skyrimse\r\nmodID=1002\r\nfileID=2002\r\n"), 2002);
  EXPECT_EQ(meta_file_id("[General]\nFILEID = 7\nfileID=8\n"), 7) << "the first line counts, in any letters";
  EXPECT_EQ(meta_file_id("[General]\nnexusfileID=3\n"), std::nullopt);
  EXPECT_EQ(meta_file_id("fileID=99999999999999999999999\n"), std::nullopt);
  EXPECT_EQ(meta_file_id("fileID=\n"), std::nullopt);
}

TEST(DownloadToDownloads, ABrokenFirstAttemptIsRetriedOnceAndContinued) {
  test::TestApp t({.clock = test::TestClock::skipping});
  const fs::path base = use_base(t);
  const std::string body = test::patterned_bytes(300'000);
  test::BreakingHost host(body, 100'000);
  std::vector<std::string> progress;
  const auto placed = download_to_downloads(
      t.app(), {.name = "Demo.7z", .url = host.url(), .label = "Pobieranie Demo", .sha256 = sha256_hex(body)},
      [&](const std::string& line) { progress.push_back(line); }, {});
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(*placed, base / "downloads" / "Demo.7z");
  EXPECT_EQ(test::read_file(*placed), body);
  EXPECT_FALSE(fs::exists(base / "downloads" / "Demo.7z.unfinished"));
  EXPECT_THAT(host.ranges_asked(), ElementsAre("", "bytes=100000-")) << "the second attempt continues the first";
  EXPECT_EQ(log_lines_with(t, "retrying").size(), 1u);
  EXPECT_THAT(log_lines_with(t, "retrying")[0], HasSubstr("[mo2] download failed (Pobieranie przerwane"));
  EXPECT_THAT(t.skipping_clock()->waits(), ElementsAre(3s));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "Pobieranie Demo… 100% (0.3 / 0.3 MB)");  // 300 000 bytes, in MiB

  // There now: used without a request.
  EXPECT_TRUE(download_to_downloads(t.app(), {.name = "Demo.7z", .url = host.url(), .label = "x", .sha256 = sha256_hex(body)},
                                    {}, {})
                  .has_value());
  EXPECT_EQ(host.ranges_asked().size(), 2u);

  // A host that fails both times: the download's own text.
  test::FakeHttpServer gone;
  const auto failed = download_to_downloads(t.app(), {.name = "Gone.7z", .url = gone.url("/gone.7z"), .label = "x"}, {}, {});
  EXPECT_EQ(failed.error(), "Pobieranie nie powiodło się (HTTP 404).");
  EXPECT_EQ(log_lines_with(t, "retrying: Gone.7z").size(), 1u);
}

TEST(DownloadToDownloads, AWrongFileUnderTheNameIsSetAsideAndNamesStayBare) {
  test::TestApp t;
  const fs::path base = use_base(t);
  const std::string body = "the right archive";
  test::BreakingHost host(body, body.size());  // no break: the cut is the whole file
  test::write_file(base / "downloads" / "Pack.7z", "the player's own file");
  test::write_file(base / "downloads" / "Pack.7z.mismatch", "set aside before");

  const auto placed = download_to_downloads(t.app(), {.name = "Pack.7z", .url = host.url(), .label = "x", .sha256 = sha256_hex(body)},
                                            {}, {});
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(test::read_file(*placed), body);
  EXPECT_EQ(test::read_file(base / "downloads" / "Pack.7z.mismatch"), "set aside before");
  EXPECT_EQ(test::read_file(base / "downloads" / "Pack.7z.mismatch-2"), "the player's own file") << "renamed, never deleted";
  EXPECT_EQ(log_lines_with(t, "set aside as Pack.7z.mismatch-2").size(), 1u);

  for (const std::string name : {"../Pack.7z", "a/b.7z", "a\\b.7z", "C:b.7z", "a\nb.7z", "..", ""}) {
    const auto refused = download_to_downloads(t.app(), {.name = name, .url = host.url(), .label = "x"}, {}, {});
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_THAT(refused.error(), HasSubstr("Niedozwolona nazwa pliku do pobrania")) << name;
  }
  EXPECT_EQ(host.ranges_asked().size(), 1u);
}

TEST(LocateArchive, MetaFilesOfFinishedDownloadsThenAnyFolderByDigest) {
  test::TestApp t;
  const fs::path base = use_base(t);
  const fs::path downloads = base / "downloads";
  const std::string body = "archive bytes";
  const WantedArchive wanted{.name = "Lights.7z", .sha256 = sha256_hex(body), .size = body.size(), .nexus_file_id = 2002};
  const std::string meta = "[General]\nfileID=2002\n";

  // Still being written by MO2, or another file of the same size under the same Nexus id: not taken.
  test::write_file(downloads / "Lights-2002.7z.unfinished", body);
  test::write_file(downloads / "Lights-2002.7z.unfinished.meta", meta);
  test::write_file(downloads / "Wrong.7z", "other bytes..");
  test::write_file(downloads / "Wrong.7z.meta", meta);
  EXPECT_EQ(locate_archive(t.app(), wanted), std::nullopt);

  // A copy the player saved elsewhere, found by size and digest whatever its name.
  t.folders().downloads = t.dir() / "Pobrane";
  test::write_file(t.dir() / "Pobrane" / "saved under another name.7z", body);
  EXPECT_EQ(locate_archive(t.app(), wanted), t.dir() / "Pobrane" / "saved under another name.7z");

  // MO2 finished its download: that one comes first, before another copy listed earlier.
  test::write_file(downloads / "A copy.7z", body);
  fs::rename(downloads / "Lights-2002.7z.unfinished", downloads / "Lights-2002.7z");
  fs::rename(downloads / "Lights-2002.7z.unfinished.meta", downloads / "Lights-2002.7z.meta");
  EXPECT_EQ(locate_archive(t.app(), wanted), downloads / "Lights-2002.7z");

  // Never by name or id alone.
  EXPECT_EQ(locate_archive(t.app(), WantedArchive{.name = "Lights.7z", .sha256 = "", .nexus_file_id = 2002}), std::nullopt);
}

// The wait runs on its own thread; the test plays the player between its passes. The clock only
// moves when the test moves it, so each pass sees exactly what the player did before it.
class WaitRun {
 public:
  WaitRun(test::TestApp& t, std::vector<WaitEntry> entries) : m_t(t), m_entries(std::move(entries)) {
    m_result = std::async(std::launch::async, [this] { return wait_for_downloads(m_t.app(), m_entries, m_stop.get_token()); });
    EXPECT_TRUE(m_t.manual_clock()->await_waiters(1));
  }
  ~WaitRun() {
    m_stop.request_stop();
    if (m_result.valid()) m_result.wait();
  }
  // Lets one pass run; false when the wait ended instead of starting the next pass.
  bool pass() {
    m_t.manual_clock()->advance(5s);
    ++m_passes;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (m_result.wait_for(1ms) != std::future_status::ready) {
      if (m_t.manual_clock()->waits() > m_passes) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return false;
  }
  std::expected<std::vector<fs::path>, std::string> result() { return m_result.get(); }
  void cancel() { m_stop.request_stop(); }

 private:
  test::TestApp& m_t;
  std::vector<WaitEntry> m_entries;
  std::stop_source m_stop;
  std::future<std::expected<std::vector<fs::path>, std::string>> m_result;
  int m_passes = 0;
};

std::vector<std::string> progress_texts(test::TestApp& t) {
  std::vector<std::string> texts;
  for (const auto& [name, payload] : t.sink().events()) {
    if (name == "install:progress") texts.push_back(payload["file"].get<std::string>() + " [" + payload["index"].dump() + "/" + payload["total"].dump() + "]");
  }
  return texts;
}

TEST(WaitForDownloads, AFileIsTakenOnceItsSizeHeldAndAWrongOneIsNamed) {
  test::TestApp t({.clock = test::TestClock::manual});
  use_base(t);
  const fs::path folder = t.home() / "Downloads";
  fs::create_directories(folder);
  const std::string lights = "lights archive, the right version";
  const std::string armors = "armors archive";
  WaitRun wait(t, {WaitEntry{.name = "Demo Lights", .size = lights.size(), .sha256 = sha256_hex(lights),
                             .name_pattern = file_name_pattern(1002, "Demo Lights")},
                   WaitEntry{.name = "Demo Armors", .sha256 = sha256_hex(armors)}});

  // An older version is there already. The browser writes the right one into a .part file
  // beside an empty placeholder under the final name, as Firefox does.
  const fs::path right = folder / "Demo Lights-1002-2-1.7z";
  test::write_file(folder / "Demo Lights-1002-1-9.7z", "lights archive, an older version");
  test::write_file(right, "");
  test::write_file(folder / "Demo Lights-1002-2-1.7z.part", lights.substr(0, 10));
  ASSERT_TRUE(wait.pass());
  test::write_file(folder / "Demo Lights-1002-2-1.7z.part", lights.substr(0, 20));
  ASSERT_TRUE(wait.pass());  // the older version is named; the placeholder is not
  fs::remove(folder / "Demo Lights-1002-2-1.7z.part");
  test::write_file(right, lights);
  test::write_file(folder / "armors.zip", armors);
  ASSERT_TRUE(wait.pass());  // both new or changed: not looked at yet
  EXPECT_TRUE(log_lines_with(t, "[wait]").empty());
  EXPECT_FALSE(wait.pass());  // both held still: done
  EXPECT_THAT(log_lines_with(t, "[wait]"),
              ElementsAre("[wait] \"Demo Lights\" matched by \"" + right.string() + "\"",
                          "[wait] \"Demo Armors\" matched by \"" + (folder / "armors.zip").string() + "\""));

  const auto found = wait.result();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_THAT(*found, ElementsAre(right, folder / "armors.zip"));
  const std::string note =
      " (Demo Lights-1002-1-9.7z is not the exact file the server expects - download it through its link on the "
      "downloads page, which pins the right version; if that version is gone from Nexus the server admin must update "
      "the modlist)";
  EXPECT_THAT(progress_texts(t),
              ElementsAre("Oczekiwanie na pobrane pliki: Demo Lights, Demo Armors [0/2]",
                          "Oczekiwanie na pobrane pliki: Demo Lights, Demo Armors" + note + " [0/2]",
                          "Oczekiwanie na pobrane pliki: Demo Lights, Demo Armors" + note + " [0/2]",
                          "Odebrano wszystkie pliki [2/2]"));
}

TEST(WaitForDownloads, AnEntryWithoutDigestIsTakenByNameAndContent) {
  test::TestApp t({.clock = test::TestClock::manual});
  use_base(t);
  t.env().set("PATH", test::tools_path());
  const fs::path folder = t.home() / "Downloads";
  test::write_file(t.dir() / "src" / "skse64_loader.exe", "loader");
  test::write_file(t.dir() / "other" / "readme.txt", "not skse");
  for (const auto& [from, name] : {std::pair{"src", "Skyrim Script Extender-30379-2-2-6.7z"},
                                   std::pair{"other", "Skyrim Script Extender readme.7z"}}) {
    ProcessRequest pack{.program = test::seven_zip_program(), .args = {"a", "-bd", (folder / name).string(), "."}, .working_dir = t.dir() / from};
    ASSERT_TRUE(run_process(pack).value().succeeded());
  }
  WaitRun wait(t, {WaitEntry{.name = "SKSE", .name_pattern = file_name_pattern(30379, "Skyrim Script Extender"),
                             .content_patterns = {R"(skse64_loader\.exe)"}}});
  ASSERT_TRUE(wait.pass());
  EXPECT_FALSE(wait.pass());
  const auto found = wait.result();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_THAT(*found, ElementsAre(folder / "Skyrim Script Extender-30379-2-2-6.7z"));
}

TEST(WaitForDownloads, EndsAfterAQuarterHourWithoutNewsButAGrowingFileKeepsItUpToTheCap) {
  {
    test::TestApp t({.clock = test::TestClock::skipping});
    use_base(t);
    const auto ended = wait_for_downloads(t.app(), {WaitEntry{.name = "Demo Armors", .sha256 = std::string(64, 'a')}}, {});
    EXPECT_EQ(ended.error(), "Upłynął czas oczekiwania na pobranie: Demo Armors");
    EXPECT_EQ(t.skipping_clock()->waits().size(), 180u) << "900 s of 5 s passes";
  }
  test::TestApp t({.clock = test::TestClock::manual});
  use_base(t);
  // A browser's partial file: not an archive yet, but its growth is the player's activity.
  const fs::path growing = t.home() / "Downloads" / "slow.7z.crdownload";
  WaitRun wait(t, {WaitEntry{.name = "Demo Armors", .sha256 = std::string(64, 'a')}});
  std::string bytes;
  int passes = 0;
  do {
    bytes += 'x';
    test::write_file(growing, bytes);
    ++passes;
  } while (wait.pass());
  EXPECT_EQ(passes, 540) << "45 minutes in all";
  EXPECT_THAT(wait.result().error(), HasSubstr("Upłynął czas oczekiwania na pobranie"));
}

TEST(WaitForDownloads, ACancelEndsTheWait) {
  test::TestApp t({.clock = test::TestClock::manual});
  use_base(t);
  WaitRun wait(t, {WaitEntry{.name = "Demo Armors", .sha256 = std::string(64, 'a')}});
  ASSERT_TRUE(wait.pass());
  wait.cancel();
  EXPECT_EQ(wait.result().error(), "Cancelled");
}

}  // namespace
}  // namespace morvik
