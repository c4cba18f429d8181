#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "app/log.hpp"
#include "mo2/mo2_instance.hpp"
#include "mo2/nxm_handler.hpp"
#include "platform/process_runner.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

TEST(Mo2Archive, PinnedUnlessBothAddressAndDigestAreGiven) {
  MapEnvironment env;
  const auto pinned = mo2_archive(env);
  EXPECT_EQ(pinned.url, "https://github.com/ModOrganizer2/modorganizer/releases/download/v2.5.2/Mod.Organizer-2.5.2.7z");
  EXPECT_EQ(pinned.size, 149'660'212u);
  env.set("MORVIK_MO2_ARCHIVE_URL", "http://127.0.0.1:1/mo2.7z");
  EXPECT_TRUE(mo2_archive(env).pinned) << "an address alone is not enough";
  env.set("MORVIK_MO2_ARCHIVE_SHA256", std::string(64, 'A'));
  const auto custom = mo2_archive(env);
  EXPECT_FALSE(custom.pinned);
  EXPECT_EQ(custom.sha256, std::string(64, 'a'));
  EXPECT_EQ(custom.size, std::nullopt);
}

TEST(Mo2Fingerprint, CountsMo2sOwnBinariesOnly) {
  test::TempDir base;
  test::write_file(base / "ModOrganizer.exe", "12345");
  test::write_file(base / "dlls" / "Qt.DLL", "123");
  test::write_file(base / "plugins" / "deep" / "x.dll", "1");
  test::write_file(base / "readme.txt", "not a binary");
  test::write_file(base / "MODS" / "A" / "skse" / "plugin.dll", "ignored");
  test::write_file(base / "skyrim" / "SkyrimSE.exe", "ignored");
  test::write_file(base / ".x" / "k" / "a.exe", "ignored");
  EXPECT_EQ(binaries_fingerprint(base.path()), (Mo2Fingerprint{.size = 9, .count = 3}));
  EXPECT_EQ(binaries_fingerprint(base / "missing"), Mo2Fingerprint{});
}

// A GitHub-like host serving a synthetic MO2 archive made with the real 7-Zip.
class Mo2Release {
 public:
  explicit Mo2Release(const fs::path& dir) {
    const auto src = dir / "mo2-src";
    test::write_recorder(src / "ModOrganizer.exe", dir / "MorvikRP" / "started.txt");
    test::write_file(src / "nxmhandler.exe", "stub");
    test::write_file(src / "dlls" / "Qt5Core.dll", "qt");
    test::write_file(src / "stylesheets" / "Paper Dark.qss", "style");
    const auto archive = dir / "Mod.Organizer-2.5.2.7z";
    ProcessRequest pack{.program = test::seven_zip_program(), .args = {"a", archive.string(), "."}, .working_dir = src};
    EXPECT_TRUE(run_process(pack).value().succeeded());
    m_bytes = test::read_file(archive);
    m_server.server().Get("/releases/mo2.7z", [this](const httplib::Request&, httplib::Response& res) {
      ++m_downloads;
      res.set_content(m_bytes, "application/x-7z-compressed");
    });
  }
  [[nodiscard]] std::string url() const { return m_server.url("/releases/mo2.7z"); }
  [[nodiscard]] std::string digest() const { return sha256_hex(m_bytes); }
  [[nodiscard]] int downloads() const { return m_downloads; }

 private:
  std::string m_bytes;
  std::atomic<int> m_downloads{0};
  test::FakeHttpServer m_server;
};

class Mo2Commands : public ::testing::Test {
 protected:
  Mo2Commands() : release(t.dir().path()) {
    t.env().set("MORVIK_MO2_ARCHIVE_URL", release.url());
    t.env().set("MORVIK_MO2_ARCHIVE_SHA256", release.digest());
    t.env().set("PATH", test::tools_path());
    t.app().settings().set_many({{std::string(settings_keys::kBaseDirPath), base().string()}});
  }
  fs::path base() const { return t.dir() / "MorvikRP"; }
  json install(bool force = false) { return t.call("install_mo2_only", {{"opts", {{"force", force}}}}).value(); }
  std::vector<std::string> progress() {
    std::vector<std::string> texts;
    for (const auto& [name, payload] : t.sink().events()) {
      if (name == "install:progress") texts.push_back(payload["file"]);
    }
    return texts;
  }
  std::string log() { return test::read_file(t.app().log().file()); }

  test::TestApp t;
  Mo2Release release;
};

TEST_F(Mo2Commands, InstallsOnceThenTrustsItsStampAndRepairsChangedBinaries) {
  EXPECT_EQ(t.call("mo2_status").value(),
            (json{{"installed", false}, {"version", "2.5.2"}, {"root", base().string()}, {"modCount", 0}}));
  EXPECT_EQ(install(), (json{{"success", true}}));
  EXPECT_THAT(progress(), Contains("Pobieranie Mod Organizer 2…"));
  EXPECT_THAT(progress(), Contains("Instalowanie MO2… 0%"));
  EXPECT_TRUE(fs::exists(base() / "dlls" / "Qt5Core.dll"));
  EXPECT_THAT(log(), HasSubstr("[mo2] using a non-default MO2 archive: " + release.url()));
  EXPECT_THAT(log(), HasSubstr("[mo2] MO2 installed"));
  const json stamp = json::parse(test::read_file(base() / ".mo2-integrity.json"));
  EXPECT_EQ(stamp, (json{{"version", "2.5.2"}, {"size", binaries_fingerprint(base()).size}, {"count", 3}}));
  const auto private_dir = t.app().data_dir() / "mo2-download";
#ifndef _WIN32
  // Windows folders have no mode bits to show it.
  EXPECT_EQ(fs::status(private_dir).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_TRUE(fs::is_empty(private_dir)) << "the archive is removed once unpacked";

  test::write_file(base() / "mods" / "A" / "meta.ini", "x");
  test::write_file(base() / "mods" / "B" / "b.dll", "player's");
  EXPECT_EQ(install(), (json{{"success", true}}));
  EXPECT_EQ(release.downloads(), 1) << "a stamped, unchanged MO2 is left alone";
  EXPECT_EQ(t.call("mo2_status").value()["modCount"], 2);

  test::write_file(base() / "dlls" / "Qt5Core.dll", "qt, changed");
  t.sink().clear();
  EXPECT_EQ(install(), (json{{"success", true}}));
  EXPECT_EQ(release.downloads(), 2);
  EXPECT_THAT(log(), HasSubstr("[mo2] MO2 binaries do not match the stamp - repairing"));
  EXPECT_THAT(progress(), Contains("Naprawianie Mod Organizer 2…"));
  EXPECT_EQ(test::read_file(base() / "dlls" / "Qt5Core.dll"), "qt");
  EXPECT_EQ(test::read_file(base() / "mods" / "B" / "b.dll"), "player's");

  fs::remove(base() / ".mo2-integrity.json");
  EXPECT_EQ(install(), (json{{"success", true}}));
  EXPECT_EQ(release.downloads(), 2) << "an MO2 without a stamp is trusted and stamped";
  EXPECT_TRUE(fs::exists(base() / ".mo2-integrity.json"));
}

TEST_F(Mo2Commands, TheForcedRepairReplacesOnlyWhatTheArchiveLists) {
  ASSERT_EQ(install(), (json{{"success", true}}));
  test::write_file(base() / "portable.txt", "");
  test::write_file(base() / "dlls" / "stale.dll", "left by a damaged copy");
  EXPECT_EQ(install(true), (json{{"success", true}}));
  EXPECT_TRUE(fs::exists(base() / "dlls" / "stale.dll")) << "not the launcher's instance folder: unpacked over, nothing deleted";
  test::write_file(base() / "morvik-instance.txt", "");
  test::write_file(base() / "players-notes.txt", "mine");
  test::write_file(base() / "profiles" / "MorvikRP" / "modlist.txt", "+A");
  EXPECT_EQ(install(true), (json{{"success", true}}));
  EXPECT_FALSE(fs::exists(base() / "dlls" / "stale.dll")) << "dlls/ is MO2's: removed and unpacked afresh";
  EXPECT_EQ(test::read_file(base() / "players-notes.txt"), "mine");
  EXPECT_EQ(test::read_file(base() / "profiles" / "MorvikRP" / "modlist.txt"), "+A");
  EXPECT_EQ(release.downloads(), 3);
}

TEST_F(Mo2Commands, RefusalsBeforeAnythingIsTouched) {
  t.env().set("MORVIK_MO2_ARCHIVE_SHA256", std::string(64, '0'));
  const json wrong = install();
  EXPECT_EQ(wrong["success"], false);
  EXPECT_THAT(wrong["error"].get<std::string>(), HasSubstr("nie zgadza się z oczekiwanym (suma SHA-256)"));
  EXPECT_FALSE(fs::exists(base() / "ModOrganizer.exe")) << "7-Zip never opened it";
  EXPECT_TRUE(fs::is_empty(t.app().data_dir() / "mo2-download")) << "the mismatching file is deleted";

  const std::string inside = "Miejsce instalacji znajduje się w folderze Skyrima. Przed naprawą MO2 wybierz inne miejsce w ustawieniach.";
  for (const auto& game : {base().parent_path(), base() / "skyrim-elsewhere"}) {
    t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()}});
    EXPECT_EQ(install()["error"], inside) << game;
  }
  t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), (t.dir() / "Games" / "Skyrim").string()}});

  t.add_process(77, "C:\\MorvikRP\\ModOrganizer.exe");
  EXPECT_EQ(install()["error"], "Mod Organizer 2 działa. Zamknij go przed naprawą.");
  t.end_process(77);
  const auto claim = t.app().state().install.try_claim();
  EXPECT_EQ(install()["error"], "An install is already running - cancel it first.");
}

TEST_F(Mo2Commands, WithAGameTheInstanceIsConfiguredAndHandlesNxmLinks) {
  const auto game = t.dir() / "Games" / "Skyrim Special Edition";
  test::write_file(game / "SkyrimSE.exe", "exe");
  test::write_file(game / "steam_api64.dll", "steam");
  t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                               {std::string(settings_keys::kIsolatedGame), false}});
  ASSERT_EQ(install(), (json{{"success", true}}));
  const std::string ini = test::read_file(base() / "ModOrganizer.ini");
  // MO2's files name folders with "/" on every system.
  EXPECT_THAT(ini, HasSubstr("gamePath=@ByteArray(" + game.generic_string() + ")\r\n"));
  EXPECT_THAT(ini, HasSubstr("style=Paper Dark.qss\r\n")) << "the archive brought its stylesheets";
  EXPECT_THAT(ini, HasSubstr("game_edition=Steam"));
  EXPECT_EQ(test::read_file(base() / "nxmhandler.ini"),
            "[handlers]\r\nsize=1\r\n1\\games=skyrimse\r\n1\\executable=" + (base() / "ModOrganizer.exe").generic_string() +
                "\r\n1\\arguments=\r\n");
#ifndef _WIN32
  // Linux's registration: a desktop entry and the default for the scheme (Windows' registry keys
  // are win32_registry_test's).
  const auto desktop = t.home() / ".local" / "share" / "applications" / "morvik-kveld-nxm.desktop";
  EXPECT_THAT(test::read_file(desktop), HasSubstr("Exec=\"" + (base() / "nxmhandler.exe").string() + "\" %u\n"));
  EXPECT_THAT(test::read_file(t.home() / ".config" / "mimeapps.list"),
              HasSubstr("x-scheme-handler/nxm=morvik-kveld-nxm.desktop"));
#endif
  EXPECT_THAT(log(), HasSubstr("[mo2] nxm:// handler registered"));
  EXPECT_EQ(test::read_file(base() / "profiles" / "MorvikRP" / "plugins.txt"),
            "# This file was automatically generated by Mod Organizer.\r\n")
      << "the server's load order could not be had: the header alone";
}

TEST(NxmHandler, TheDesktopEntryQuotesEveryReservedCharacter) {
  MORVIK_SKIP_ON_WINDOWS("the handler is a freedesktop .desktop entry on Linux only; Windows' registry keys "
                         "are win32_registry_test's");
  test::TempDir dir;
  MapEnvironment env;
  env.set("HOME", (dir / "home").string());
  env.set("PATH", "/usr/bin:/bin");
  const auto base = dir / "Morvik %u $HOME `x` \\ \"q\"";
  fs::create_directories(base);
  Log log(dir / "install.log", Log::Console::none);
  register_nxm_handler(base, env, log);
  const std::string entry = test::read_file(dir / "home" / ".local" / "share" / "applications" / "morvik-kveld-nxm.desktop");
  // Quoting escapes ", `, $ and \ with a backslash; the string escape then doubles every backslash.
  EXPECT_THAT(entry, HasSubstr("Morvik %%u \\\\$HOME \\\\`x\\\\` \\\\\\\\ \\\\\"q\\\\\"/nxmhandler.exe\" %u\n"));
  EXPECT_THAT(test::read_file(dir / "home" / ".config" / "mimeapps.list"), HasSubstr("x-scheme-handler/nxm=morvik-kveld-nxm.desktop"));

  // Another program took the links over: the next set-up claims them back (an unchanged
  // registration is left as it is, without asking xdg-mime again).
  test::write_file(dir / "home" / ".config" / "mimeapps.list", "[Default Applications]\r\nx-scheme-handler/nxm=other.desktop;\r\n");
  register_nxm_handler(base, env, log);
  EXPECT_THAT(test::read_file(dir / "home" / ".config" / "mimeapps.list"), HasSubstr("x-scheme-handler/nxm=morvik-kveld-nxm.desktop"));
}

TEST_F(Mo2Commands, OpenStartsMo2WithItsProfileInTheInstance) {
  EXPECT_EQ(t.call("mo2_open").value(), (json{{"success", false}, {"error", "MO2 is not installed."}}));
  ASSERT_EQ(install(), (json{{"success", true}}));
  EXPECT_EQ(t.call("mo2_open").value(), (json{{"success", true}}));
  const auto started = base() / "started.txt";
  for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::read_file(started), base().string() + "|-p MorvikRP");
}

}  // namespace

}  // namespace morvik
