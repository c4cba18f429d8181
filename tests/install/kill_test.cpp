// A launcher killed at any moment of an update leaves every mod at its old version or at its new
// one, loses nothing of the player's, and the next run finishes the job, with MO2 and without. The
// update is the real launcher's `--invoke install_start` against a backend of the test's own, in a
// process of its own with a preloaded library that kills it (SIGKILL) just before its n-th file
// system call; this is done in every step of the run and at moments spread over the whole of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "common/sha256.hpp"
#include "install/direct_install.hpp"
#include "install/staging.hpp"
#include "platform/process_runner.hpp"
#include "support/fake_http_server.hpp"
#include "support/mod_pack.hpp"
#include "support/pe_builder.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kClient = "Morvik Kveld Client Files";

// What one folder holds: relative path → bytes, links not followed.
Files files_in(const fs::path& folder) {
  Files files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[it->path().lexically_relative(folder).generic_string()] = test::read_file(it->path());
  }
  return files;
}

std::string meta_hash(const Files& files) {
  const auto meta = files.find("meta.ini");
  if (meta == files.end()) return "";
  const auto at = meta->second.find("morvikKveldHash=");
  if (at == std::string::npos) return "";
  const auto end = meta->second.find('\r', at);
  return meta->second.substr(at + 16, end - at - 16);
}

Files without_meta(Files files) {
  files.erase("meta.ini");
  return files;
}

Files numbered(const std::string& stem, int count, const std::string& version) {
  Files files;
  for (int i = 0; i < count; ++i)
    files[stem + "/" + std::to_string(i) + ".dds"] = stem + " " + std::to_string(i) + " " + version;
  return files;
}

// The folder part of a "/"-joined path ("" for none).
std::string folder_part(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The manifest the backend publishes for a pack: each archive declared once, in the first mod that
// uses it, and each file as the server's compiler writes it.
// The pack's mod named kRootFiles holds the files that go beside SkyrimSE.exe.
constexpr const char* kRootFiles = "(root)";

OrderedJson manifest_of(const OrderedJson& plan, const std::string& version, const std::string& plugins) {
  OrderedJson mods = OrderedJson::array();
  OrderedJson game_files = OrderedJson::array();
  std::set<std::string> declared;
  std::string modlist = "# load order\r\n";
  for (const auto& mod : plan["mods"]) {
    OrderedJson files = OrderedJson::array();
    for (const auto& file : mod["files"]) {
      const std::string id = file["archive"];
      if (declared.insert(id).second) {
        for (const auto& archive : plan["archives"]) {
          if (archive["id"] != id) continue;
          files.push_back({{"archive", archive["name"]}, {"key", id}, {"sha256", archive["hash"]},
                           {"size", archive["size"]}, {"url", archive["source"]["url"]}});
        }
      }
      const std::string to = file["to"];
      const std::string from = file["from"];
      const std::string folder = folder_part(to);
      files.push_back({{"file", to.substr(folder.empty() ? 0 : folder.size() + 1)},
                       {"to", folder.empty() ? "root" : folder},
                       {"from", id + "/" + folder_part(from)},
                       {"sha256", file["sha256"]},
                       {"size", file["size"]}});
    }
    if (mod["name"] == kRootFiles) {
      game_files = std::move(files);
      continue;
    }
    mods.push_back({{"name", mod["name"]}, {"modId", 0}, {"hash", mod["hash"]}, {"size", mod["size"]}, {"files", files}});
    modlist += "+" + mod["name"].get<std::string>() + "\r\n";
  }
  return {{"version", version}, {"mods", mods}, {"gameFiles", game_files}, {"modlist", modlist}, {"plugins", plugins}};
}

// Whether a file name is one the launcher writes before giving it its final name ("{name}.tmp",
// "{name}.morvik-{hex}"…); its own files named ".morvik-…" are not.
bool is_temporary(const std::string& name) {
  const auto at = name.rfind(".morvik-");
  return name.ends_with(".tmp") || name.ends_with(".part") || name.ends_with(".unfinished") ||
         (at != std::string::npos && at > 0);
}

class KillTheLauncher : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MORVIK_SKIP_ON_WINDOWS("preloads a library into the launcher (LD_PRELOAD) to kill it at a file system call");
    mo2 = GetParam();
    t.env().set("PATH", test::tools_path());
    Files armors = {
        {"Armors.esp", "armors plugin"}, {"meshes/a1.nif", "a1"}, {"meshes/a2.nif", "a2"}, {"meshes/a6.nif", "a6"}};
    Files armors2 = armors;
    armors2["meshes/a2.nif"] = "a2 v2";
    armors2["meshes/a7.nif"] = "a7";
    armors2.erase("meshes/a6.nif");
    Files client = {{"Platform/Plugins/skymp5-client.js", "client 1"},
                    {"SKSE/Plugins/SkyrimPlatform.dll", "platform"},
                    {"SKSE/Plugins/MpClientPlugin.dll", "mp"}};
    Files client2 = client;
    client2["Platform/Plugins/skymp5-client.js"] = "client 2";
    old_mods = {{"Base Textures", "tex1", numbered("textures", 12, "1")},
                {"Armors", "arm1", armors},
                {"Shared One", "sh1", numbered("one", 4, "1")},
                {"Shared Two", "sh1", numbered("two", 4, "1")},
                {kClient, "cl1", client},
                {"Dropped", "dr1", numbered("dropped", 3, "1")},
                {kRootFiles, "rt1", {{"d3dx9_42.dll", "root library 1"}}}};
    new_mods = {{"Base Textures", "tex2", numbered("textures", 12, "1")},
                {"Armors", "arm2", armors2},
                {"Shared One", "sh2", numbered("one", 5, "2")},
                {"Shared Two", "sh2", numbered("two", 3, "2")},
                {kClient, "cl2", client2},
                {"Fresh", "fr2", numbered("fresh", 40, "2")},
                // New root files: the update reinstalls them and SKSE (its step runs too).
                {kRootFiles, "rt2", {{"d3dx9_42.dll", "root library 2"}}}};
    // Loopback archive addresses pass because the backend is on this computer; every archive is on
    // disk already, in MO2's downloads (the player's files live there too), so none is fetched.
    const std::string files_url = "http://127.0.0.1:9/files";
    auto v1 = test::build_mod_pack(t.dir() / "v1", old_mods, files_url);
    auto v2 = test::build_mod_pack(t.dir() / "v2", new_mods, files_url);
    manifests["1.0.0"] = manifest_of(v1.plan, "1.0.0", "Armors.esp\r\n").dump();
    manifests["2.0.0"] = manifest_of(v2.plan, "2.0.0", "Armors.esp\r\nFresh.esp\r\n").dump();
    for (const auto& mod : v1.plan["mods"]) old_hash[mod["name"]] = mod["hash"];
    for (const auto& mod : v2.plan["mods"]) new_hash[mod["name"]] = mod["hash"];
    for (const auto* pack : {&v1, &v2}) {
      for (const auto& [id, file] : pack->archives) {
        fs::create_directories(base / "downloads");
        fs::copy_file(file, base / "downloads" / (id + ".7z"), fs::copy_options::overwrite_existing);
      }
    }
    test::write_file(base / "downloads" / "players-own.zip", "the player's download");
    serve();
    make_game();

    // Version 1 installed, the player's own files beside it, then the state every attempt starts from.
    version = "1.0.0";
    const auto first = drive();
    ASSERT_TRUE(first.succeeded) << first.error;
    if (mo2) {
      test::write_file(base / "mods" / "Player Mod" / "mine.esp", "the player's own");
      std::string modlist = test::read_file(profile() / "modlist.txt");
      modlist += "-Player Mod\r\n";
      test::write_file(profile() / "modlist.txt", modlist);
    }
    test::write_file(game / "Data" / "PlayerOwn.esp", "the player's own plugin");
    old_profile = profile_files();
    for (const auto& area : areas()) copy_tree(area, snapshot_of(area));

    // Version 2 without interruption: the state every run must end in.
    version = "2.0.0";
    const auto clean = drive(std::nullopt, t.dir() / "count", t.dir() / "trace");
    ASSERT_TRUE(clean.succeeded) << clean.error;
    new_folders = mo2 ? mod_folders() : std::map<std::string, Files>{};
    new_profile = profile_files();
    new_outside = outside();
  }

  // The community backend: the server list, the version of the current pack and its manifest.
  void serve() {
    auto& s = backend.server();
    s.Get("/kveld/api/manifest", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifests[version], "application/json");
    });
    s.Get("/kveld/api/version", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"launcher", "0.0.1"}, {"client", version}}.dump(), "application/json");
    });
    s.Get("/kveld/api/serverinfo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"Kveld"})", "application/json");
    });
    t.env().set("API_URL", backend.url("/kveld"));
  }

  // A Steam 1.6.1170 game the player has started once, with its SKSE in place and SKSE's archive in
  // MO2's downloads (the SKSE step unpacks it with the real 7-Zip); MO2 itself in place.
  void make_game() {
    test::write_pe_image(game / "SkyrimSE.exe", test::PeOptions{});
    test::write_file(game / "steam_api64.dll", "steam");
    for (const char* master : {"Skyrim.esm", "Update.esm", "Dawnguard.esm", "HearthFires.esm", "Dragonborn.esm"})
      test::write_file(game / "Data" / master, std::string("master ") + master);
    const fs::path inis = t.home() / "Documents" / "My Games" / "Skyrim Special Edition";
    test::write_file(inis / "Skyrim.ini", "[General]\r\n");
    test::write_file(inis / "SkyrimPrefs.ini", "[Display]\r\niSize W=1280\r\n");
    const fs::path release = t.dir() / "skse-release";
    const std::string loader = "#!/bin/sh\nexit 0\n";
    const std::string runtime = "skse runtime 1.6.1170";
    test::write_file(release / "skse64_2_02_06" / "skse64_loader.exe", loader);
    test::write_file(release / "skse64_2_02_06" / "skse64_1_6_1170.dll", runtime);
    test::write_file(release / "skse64_2_02_06" / "Data" / "Scripts" / "skse.pex", "papyrus");
    // On the SKSE site (a copy of the test's own) and in MO2's downloads.
    const fs::path archive = t.dir() / "skse-site" / "skse64_2_02_06.7z";
    fs::create_directories(archive.parent_path());
    const auto packed = run_process(ProcessRequest{.program = test::seven_zip_program(),
                                                   .args = {"a", "-t7z", "-bd", archive.string(), "."},
                                                   .working_dir = release});
    ASSERT_TRUE(packed && packed->succeeded());
    const json table = {{"builds",
                         {{{"store", "Steam"},
                           {"version", "1.6.1170.0"},
                           {"archive", "skse64_2_02_06.7z"},
                           {"size", fs::file_size(archive)},
                           {"source", {{"type", "website"}}},
                           {"runtimeDll", "skse64_1_6_1170.dll"},
                           {"archiveSha256", sha256_hex(test::read_file(archive))},
                           {"loaderSha256", sha256_hex(loader)},
                           {"runtimeDllSha256", sha256_hex(runtime)}}}}};
    test::write_file(t.dir() / "skse.json", table.dump());
    fs::copy_file(archive, base / "downloads" / "skse64_2_02_06.7z");
    backend.server().Get("/skse/beta/skse64_2_02_06.7z", [archive](const httplib::Request&, httplib::Response& res) {
      res.set_content(test::read_file(archive), "application/x-7z-compressed");
    });
    t.env().set("MORVIK_SKSE_URL", backend.url("/skse"));
    t.env().set("MORVIK_SKSE_TABLE", (t.dir() / "skse.json").string());
    test::write_file(base / "ModOrganizer.exe", "demo MO2");
    t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                                 {std::string(settings_keys::kBaseDirPath), base.string()},
                                 {std::string(settings_keys::kMo2Enabled), mo2},
                                 {std::string(settings_keys::kIsolatedGame), false},
                                 {std::string(settings_keys::kCachedServers), json::array({{{"id", "kveld"}, {"name", "Kveld"}}})},
                                 {std::string(settings_keys::kActiveServerId), "kveld"}});
  }

  struct Outcome {
    bool killed = false;
    bool succeeded = false;  // install:complete said success
    std::string error;
  };

  // One `--invoke install_start` of the real launcher.
  Outcome drive(std::optional<long> kill_at = std::nullopt, const fs::path& count_file = {}, const fs::path& trace = {}) {
    ProcessRequest request{.program = MORVIK_LAUNCHER_BINARY,
                           .args = {"--invoke", "install_start", R"({"mode":"auto","opts":{}})"}};
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "HOME", "TMPDIR", "API_URL", "PATH",
                             "MORVIK_SKSE_TABLE", "MORVIK_SKSE_URL"}) {
      request.env.emplace_back(name, t.env().get(name).value_or(""));
    }
    request.env.emplace_back("LD_PRELOAD", MORVIK_KILL_SHIM);
    // The preloaded library comes before the sanitizer's runtime; a killed process has no leaks to report.
    request.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    request.env.emplace_back("MORVIK_KILL_NOTE", (t.dir() / "note").string());
    if (kill_at) request.env.emplace_back("MORVIK_KILL_AT", std::to_string(*kill_at));
    if (!count_file.empty()) request.env.emplace_back("MORVIK_KILL_COUNT_FILE", count_file.string());
    if (!trace.empty()) request.env.emplace_back("MORVIK_KILL_TRACE", trace.string());
    Outcome outcome;
    request.on_line = [&](OutputStream stream, std::string_view line) {
      if (stream == OutputStream::standard_error) {
        outcome.error += std::string(line) + "\n";
        return;
      }
      const auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("event", "") == "install:complete") {
        outcome.succeeded = parsed["payload"].value("success", false);
        if (!outcome.succeeded) outcome.error += parsed["payload"].dump() + "\n";
      }
    };
    request.overall_timeout = std::chrono::seconds(60);
    const auto ran = run_process(request);
    if (!ran) {
      outcome.error += ran.error();
      return outcome;
    }
    outcome.killed = ran->end == ProcessOutcome::End::killed_by_signal;
    return outcome;
  }

  void copy_tree(const fs::path& from, const fs::path& to) {
    test::remove_tree(to);
    if (!fs::exists(from)) return;
    fs::create_directories(to.parent_path());
    // cp -a keeps the hard links between the installed files, as the launcher made them.
    const auto copied = run_process(ProcessRequest{.program = "cp", .args = {"-a", from.string(), to.string()}});
    ASSERT_TRUE(copied && copied->succeeded());
  }
  // What an attempt starts from: the launcher's folders and the player's, as after version 1.
  std::vector<fs::path> areas() const { return {base, game, t.dir() / "appdata", t.dir() / "localappdata", t.home()}; }
  fs::path snapshot_of(const fs::path& area) const { return t.dir() / "snapshot" / area.filename(); }
  void restore() {
    for (const auto& area : areas()) copy_tree(snapshot_of(area), area);
  }

  fs::path profile() const { return base / "profiles" / "MorvikRP"; }
  std::map<std::string, Files> mod_folders() {
    std::map<std::string, Files> folders;
    for (const auto& entry : fs::directory_iterator(base / "mods"))
      folders[entry.path().filename().string()] = files_in(entry.path());
    return folders;
  }
  Files profile_files() {
    Files files;
    for (const char* name : {"modlist.txt", "plugins.txt", "loadorder.txt"}) {
      std::error_code ec;
      if (fs::exists(profile() / name, ec)) files[name] = test::read_file(profile() / name);
    }
    return files;
  }
  // Everything outside the launcher's own folders (its base folder and data folder): the game
  // folder, the player's home and the game's profile folders. The nxm link registration in the
  // desktop's own folders is the launcher's doing on every run.
  Files outside() {
    Files files;
    for (const auto& area : {game, t.dir() / "localappdata", t.home()}) {
      for (auto& [path, bytes] : files_in(area)) {
        if (path.starts_with(".local/share/applications/") || path.starts_with(".config/")) continue;
        files[area.filename().string() + "/" + path] = std::move(bytes);
      }
    }
    return files;
  }

  std::optional<Files> version_of(const std::vector<test::PackMod>& mods, const std::string& name) {
    for (const auto& mod : mods) {
      if (mod.name == name) return mod.files;
    }
    return std::nullopt;
  }

  // Every mod is whole at one of its versions; the player's mod, download and mod list lines are there.
  void expect_old_or_new(const std::string& moment) {
    const std::set<std::string> names = {"Base Textures", "Armors", "Shared One", "Shared Two", kClient, "Dropped", "Fresh"};
    if (mo2) {
      const auto folders = mod_folders();
      for (const auto& name : names) {
        const auto old_files = version_of(old_mods, name);
        const auto new_files = version_of(new_mods, name);
        auto at = folders.find(name);
        bool from_backup = false;
        if (at == folders.end()) {
          at = folders.find(name + ".stale");  // between the swap's two renames: the next run puts it back
          from_backup = true;
        }
        if (at == folders.end()) {
          // Only a mod that one of the versions lacks may be missing (not yet added, or removed).
          EXPECT_TRUE(!old_files || !new_files) << name << " is gone (" << moment << ")";
          continue;
        }
        const Files content = without_meta(at->second);
        const std::string hash = meta_hash(at->second);
        const bool is_old = old_files && content == *old_files && hash == old_hash[name];
        const bool is_new = !from_backup && new_files && content == *new_files && hash == new_hash[name];
        // The client's script is replaced before its meta.ini: the old record sends the next run to finish it.
        const bool client_midway = name == kClient && !from_backup && content == *new_files && hash == old_hash[name];
        EXPECT_TRUE(is_old || is_new || client_midway)
            << name << (from_backup ? ".stale" : "") << " is half-written (" << moment << ")";
      }
      EXPECT_EQ(folders.count("Player Mod") ? folders.at("Player Mod") : Files{}, (Files{{"mine.esp", "the player's own"}}))
          << moment;
      Files now = profile_files();
      for (const auto& [name, text] : now) {
        EXPECT_TRUE(text == old_profile[name] || text == new_profile[name]) << name << " is neither version (" << moment << ")";
      }
      EXPECT_THAT(now["modlist.txt"], ::testing::HasSubstr("-Player Mod\r\n")) << moment;
    } else {
      // What the next start does first: a swap cut short goes back to the old version.
      Log log(t.dir() / "recovery.log", Log::Console::none);
      recover_direct_swap(game, log);
      const Files data = files_in(game / "Data");
      const auto whole = [&](const std::optional<Files>& files, const std::optional<Files>& other) {
        if (!files) return false;
        for (const auto& [path, bytes] : *files) {
          const auto at = data.find(path);
          if (at == data.end() || at->second != bytes) return false;
        }
        if (other) {  // nothing of the other version that this one lacks
          for (const auto& [path, bytes] : *other) {
            if (!files->contains(path) && data.contains(path)) return false;
          }
        }
        return true;
      };
      const auto absent = [&](const std::optional<Files>& files) {
        return !files || std::ranges::none_of(*files, [&](const auto& file) { return data.contains(file.first); });
      };
      for (const auto& name : names) {
        const auto old_files = version_of(old_mods, name);
        const auto new_files = version_of(new_mods, name);
        const bool is_old = old_files ? whole(old_files, new_files) : absent(new_files);
        const bool is_new = new_files ? whole(new_files, old_files) : absent(old_files);
        EXPECT_TRUE(is_old || is_new) << name << " is half-written (" << moment << ")";
      }
    }
    EXPECT_EQ(test::read_file(base / "downloads" / "players-own.zip"), "the player's download") << moment;
    EXPECT_EQ(test::read_file(game / "Data" / "PlayerOwn.esp"), "the player's own plugin") << moment;
  }

  // Files and folders a finished run never leaves: half-written files, staging and unpacking.
  void expect_nothing_half_done(const std::string& moment) {
    for (const auto& root : {base, game}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        EXPECT_FALSE(is_temporary(name)) << it->path() << " left after " << moment;
      }
    }
    EXPECT_FALSE(fs::exists(base / ".x")) << moment;
    EXPECT_FALSE(fs::exists(base / ".skse")) << moment;
    EXPECT_TRUE(!fs::exists(base / ".b") || fs::is_empty(base / ".b")) << "leftovers in .b after " << moment;
    EXPECT_FALSE(fs::exists(game / std::string(kDirectStagingDir))) << moment;
    EXPECT_FALSE(fs::exists(game / std::string(kDirectSwapRecord))) << moment;
  }

  // Whether some process still works in the instance (7-Zip unpacking into .x or .skse): none may
  // outlive the launcher that started it.
  bool program_left_behind() {
    for (int i = 0; i < 200; ++i) {
      bool found = false;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        found |= line.find((base / ".x").string()) != std::string::npos ||
                 line.find((base / ".skse").string()) != std::string::npos;
      }
      if (!found) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The moments to kill at: one inside each step of the run (as its log lines mark the steps) and
  // `spread` more spread over the whole run.
  std::vector<std::pair<long, std::string>> moments(long total, long spread) {
    std::vector<std::pair<long, std::string>> points;
    std::ifstream trace(t.dir() / "trace");
    long previous = 0;
    for (std::string line; std::getline(trace, line);) {
      const auto at = line.find(" [install] step ");
      if (at == std::string::npos) continue;
      const long n = std::stol(line.substr(0, line.find(' ')));
      std::string step = line.substr(at + 16);
      step = step.substr(0, step.find(':'));
      if (n > previous + 1) points.emplace_back((previous + n) / 2 + 1, "in step " + step);
      previous = n;
    }
    for (long i = 0; i < spread; ++i) points.emplace_back(1 + i * (total - 1) / std::max(1L, spread - 1), "spread");
    return points;
  }

  test::TestApp t;
  test::FakeHttpServer backend;
  bool mo2 = true;
  fs::path base = t.dir() / "MorvikRP";
  fs::path game = t.dir() / "game";
  std::map<std::string, std::string> manifests;
  std::string version;
  std::vector<test::PackMod> old_mods;
  std::vector<test::PackMod> new_mods;
  std::map<std::string, std::string> old_hash;
  std::map<std::string, std::string> new_hash;
  Files old_profile;
  Files new_profile;
  Files new_outside;
  std::map<std::string, Files> new_folders;
};

TEST_P(KillTheLauncher, EveryModIsOldOrNewAndTheNextRunFinishesTheJob) {
  // How many file system calls the update makes (the count may vary a little between runs: several
  // threads and the log take part).
  const long total = std::stol(test::read_file(t.dir() / "count"));
  ASSERT_GT(total, 50);
  // MORVIK_KILL_POINTS: how many moments to spread besides one in each step ("all": every one).
  const char* wanted = std::getenv("MORVIK_KILL_POINTS");
  const long spread = wanted == nullptr ? 8 : std::string(wanted) == "all" ? total : std::max(2L, std::atol(wanted));
  const auto points = moments(total, spread);
  ASSERT_GE(points.size(), 8u) << "the run's steps were not found in its log";

  std::map<std::string, int> kinds;
  int killed = 0;
  int tried = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& [at, where] = points[i];
    restore();
    fs::remove(t.dir() / "note");
    const auto interrupted = drive(at);
    std::string note = fs::exists(t.dir() / "note") ? test::read_file(t.dir() / "note") : "(finished)\n";
    note.pop_back();
    const std::string moment = "call " + std::to_string(at) + " (" + where + "): " + note;
    if (interrupted.killed) {
      ++killed;
      ++kinds[where == "spread" ? "spread" : where];
    } else {
      EXPECT_TRUE(interrupted.succeeded) << moment << "\n" << interrupted.error;
    }
    expect_old_or_new(moment);
    EXPECT_FALSE(program_left_behind()) << "7-Zip outlived the launcher killed at " << moment;

    // Every third time the run that picks up the pieces is killed too, somewhere else.
    if (i % 3 == 2) {
      const long again = 1 + (at * 7919) % total;
      (void)drive(again);
      expect_old_or_new(moment + ", then the next run at call " + std::to_string(again));
    }

    const auto rerun = drive();
    ASSERT_TRUE(rerun.succeeded) << moment << "\n" << rerun.error;
    if (mo2) {
      EXPECT_EQ(mod_folders(), new_folders) << "the run after " << moment << " did not finish the job";
      EXPECT_EQ(profile_files(), new_profile) << moment;
    }
    EXPECT_TRUE(outside() == new_outside) << "the game or the player's folders differ after " << moment;
    expect_nothing_half_done(moment);
    ++tried;
    if (HasFailure()) break;
  }
  std::string summary;
  for (const auto& [kind, count] : kinds) summary += "; " + kind + " " + std::to_string(count);
  std::cout << "[kill] " << (mo2 ? "MO2" : "direct") << ": " << total << " file system calls in the update; killed at "
            << killed << " of " << tried << " moments" << summary << "\n";
  // A moment past a run's last call finds it finished (the count varies a little from run to run).
  EXPECT_GE(killed, tried * 8 / 10);
}

INSTANTIATE_TEST_SUITE_P(BothModes, KillTheLauncher, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Mo2" : "Direct"; });

}  // namespace
}  // namespace morvik
