// A launcher killed at any moment of an update leaves every mod at its old version or at its new
// one, loses nothing of the player's, and the next run finishes the job. The update runs in a
// process of its own with a preloaded library that kills it (SIGKILL) just before its n-th file
// system call; this is done for many n spread over the whole run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/settings_keys.hpp"
#include "platform/process_runner.hpp"
#include "support/mod_pack.hpp"
#include "support/test_app.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr const char* kClient = "Morvik Kveld Client Files";

// What one folder holds: relative path → bytes.
Files files_in(const fs::path& folder) {
  Files files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file())
      files[it->path().lexically_relative(folder).generic_string()] = test::read_file(it->path());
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

class KillAnyMoment : public ::testing::Test {
 protected:
  KillAnyMoment() {
    t.env().set("PATH", "/usr/bin:/bin");
    t.app().settings().set_many(
        {{std::string(settings_keys::kBaseDirPath), base.string()}, {std::string(settings_keys::kMo2Enabled), true}});
    fs::create_directories(game / "Data");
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
                {"Dropped", "dr1", numbered("dropped", 3, "1")}};
    new_mods = {{"Base Textures", "tex2", numbered("textures", 12, "1")},
                {"Armors", "arm2", armors2},
                {"Shared One", "sh2", numbered("one", 5, "2")},
                {"Shared Two", "sh2", numbered("two", 3, "2")},
                {kClient, "cl2", client2},
                {"Fresh", "fr2", numbered("fresh", 40, "2")}};
    auto v1 = test::build_mod_pack(t.dir() / "v1", old_mods);
    auto v2 = test::build_mod_pack(t.dir() / "v2", new_mods);
    v1.plan["plugins"] = {"*Armors.esp"};
    v2.plan["plugins"] = {"*Armors.esp", "*Fresh.esp"};
    test::write_file(t.dir() / "v1.json", v1.plan.dump());
    test::write_file(t.dir() / "v2.json", v2.plan.dump());
    for (const auto& mod : v1.plan["mods"]) old_hash[mod["name"]] = mod["hash"];
    for (const auto& mod : v2.plan["mods"]) new_hash[mod["name"]] = mod["hash"];
    // Every archive is on disk already, in MO2's downloads (the player's files live there too).
    for (const auto* pack : {&v1, &v2}) {
      for (const auto& [id, file] : pack->archives) {
        fs::create_directories(base / "downloads");
        fs::copy_file(file, base / "downloads" / (id + ".7z"), fs::copy_options::overwrite_existing);
      }
    }
    test::write_file(base / "downloads" / "players-own.zip", "the player's download");

    // Version 1 installed, the player's own mod beside it, then the state every attempt starts from.
    const auto first = drive("v1.json");
    EXPECT_EQ(first.exit, 0) << first.error;
    test::write_file(base / "mods" / "Player Mod" / "mine.esp", "the player's own");
    std::string modlist = test::read_file(profile() / "modlist.txt");
    modlist += "-Player Mod\r\n";
    test::write_file(profile() / "modlist.txt", modlist);
    old_profile = profile_files();
    copy_tree(base, t.dir() / "snapshot-base");
    copy_tree(appdata(), t.dir() / "snapshot-appdata");

    // Version 2 without interruption: the state every run must end in.
    const auto clean = drive("v2.json");
    EXPECT_EQ(clean.exit, 0) << clean.error;
    new_folders = mod_folders();
    new_profile = profile_files();
  }

  struct Outcome {
    int exit = -1;
    bool killed = false;
    std::string error;
  };

  Outcome drive(const std::string& plan, std::optional<long> kill_at = std::nullopt, const fs::path& count_file = {}) {
    ProcessRequest request{.program = MORVIK_INSTALL_DRIVER, .args = {(t.dir() / plan).string(), game.string()}};
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "HOME", "TMPDIR", "API_URL", "PATH"}) {
      request.env.emplace_back(name, t.env().get(name).value_or(""));
    }
    request.env.emplace_back("LD_PRELOAD", MORVIK_KILL_SHIM);
    // The preloaded library comes before the sanitizer's runtime; a killed process has no leaks to report.
    request.env.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
    request.env.emplace_back("MORVIK_KILL_NOTE", (t.dir() / "note").string());
    if (kill_at) request.env.emplace_back("MORVIK_KILL_AT", std::to_string(*kill_at));
    if (!count_file.empty()) request.env.emplace_back("MORVIK_KILL_COUNT_FILE", count_file.string());
    Outcome outcome;
    request.on_line = [&](OutputStream stream, std::string_view line) {
      if (stream == OutputStream::standard_error) outcome.error += std::string(line) + "\n";
    };
    request.overall_timeout = std::chrono::seconds(60);
    const auto ran = run_process(request);
    if (!ran) {
      outcome.error = ran.error();
      return outcome;
    }
    outcome.killed = ran->end == ProcessOutcome::End::killed_by_signal;
    outcome.exit = ran->exit_code;
    return outcome;
  }

  void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    // cp -a keeps the hard links between the installed files, as the launcher made them.
    const auto copied = run_process(ProcessRequest{.program = "cp", .args = {"-a", from.string(), to.string()}});
    ASSERT_TRUE(copied && copied->succeeded());
  }

  fs::path profile() const { return base / "profiles" / "MorvikRP"; }
  fs::path appdata() { return fs::path(t.env().get("APPDATA").value()); }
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

  // Every mod is whole at one of its versions; the player's mod, download and mod list lines are there.
  void expect_old_or_new(const std::string& moment) {
    const auto folders = mod_folders();
    const auto version = [](const std::vector<test::PackMod>& mods, const std::string& name) -> std::optional<Files> {
      for (const auto& mod : mods) {
        if (mod.name == name) return mod.files;
      }
      return std::nullopt;
    };
    const std::set<std::string> names = {"Base Textures", "Armors",  "Shared One", "Shared Two",
                                         kClient,         "Dropped", "Fresh"};
    for (const auto& name : names) {
      const auto old_files = version(old_mods, name);
      const auto new_files = version(new_mods, name);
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
    EXPECT_EQ(folders.count("Player Mod") ? folders.at("Player Mod") : Files{},
              (Files{{"mine.esp", "the player's own"}}))
        << moment;
    EXPECT_EQ(test::read_file(base / "downloads" / "players-own.zip"), "the player's download") << moment;
    Files now = profile_files();
    for (const auto& [name, text] : now) {
      EXPECT_TRUE(text == old_profile[name] || text == new_profile[name])
          << name << " is neither version (" << moment << ")";
    }
    EXPECT_THAT(now["modlist.txt"], ::testing::HasSubstr("-Player Mod\r\n")) << moment;
  }

  // Whether some process still works in the instance (7-Zip unpacking into .x): none may outlive
  // the launcher that started it.
  bool program_left_behind() {
    for (int i = 0; i < 200; ++i) {
      bool found = false;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        found |= line.find((base / ".x").string()) != std::string::npos;
      }
      if (!found) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  test::TestApp t;
  fs::path base = t.dir() / "MorvikRP";
  fs::path game = t.dir() / "game";
  std::vector<test::PackMod> old_mods;
  std::vector<test::PackMod> new_mods;
  std::map<std::string, std::string> old_hash;
  std::map<std::string, std::string> new_hash;
  Files old_profile;
  Files new_profile;
  std::map<std::string, Files> new_folders;
};

TEST_F(KillAnyMoment, EveryModIsOldOrNewAndTheNextRunFinishesTheJob) {
  // How many file system calls the update makes (the count may vary a little between runs: two
  // threads and the log take part).
  copy_tree(t.dir() / "snapshot-base", base);
  copy_tree(t.dir() / "snapshot-appdata", appdata());
  const auto counted = drive("v2.json", std::nullopt, t.dir() / "count");
  ASSERT_EQ(counted.exit, 0) << counted.error;
  const long total = std::stol(test::read_file(t.dir() / "count"));
  ASSERT_GT(total, 50);

  // MORVIK_KILL_POINTS: how many moments to try ("all": every one); ten by default (the suite has a time limit per
  // test).
  const char* wanted = std::getenv("MORVIK_KILL_POINTS");
  const long points = wanted == nullptr ? 10 : std::string(wanted) == "all" ? total : std::max(2L, std::atol(wanted));
  std::map<std::string, int> kinds;
  int killed = 0;
  int tried = 0;
  int double_kills = 0;
  for (long i = 0; i < std::min(points, total); ++i) {
    const long at = points >= total ? i + 1 : 1 + i * (total - 1) / (points - 1);
    copy_tree(t.dir() / "snapshot-base", base);
    copy_tree(t.dir() / "snapshot-appdata", appdata());
    fs::remove(t.dir() / "note");
    const auto interrupted = drive("v2.json", at);
    std::string note = fs::exists(t.dir() / "note") ? test::read_file(t.dir() / "note") : "(finished)\n";
    note.pop_back();
    const std::string moment = "call " + std::to_string(at) + ": " + note;
    if (interrupted.killed) {
      ++killed;
      const std::string kind = note.find("/.b/") != std::string::npos                                 ? "staging"
                               : note.find("/.x") != std::string::npos                                ? "unpacking"
                               : note.find("rename") == 0 && note.find("/mods/") != std::string::npos ? "swap"
                               : note.find("/mods/") != std::string::npos                             ? "mod folders"
                               : note.find("/profiles/") != std::string::npos                         ? "profile"
                                                                              : "log and settings";
      ++kinds[kind];
    } else {
      EXPECT_EQ(interrupted.exit, 0) << moment << "\n" << interrupted.error;
    }
    expect_old_or_new(moment);
    EXPECT_FALSE(program_left_behind()) << "7-Zip outlived the launcher killed at " << moment;

    // Every third time the run that picks up the pieces is killed too, somewhere else.
    if (i % 3 == 2) {
      const long again = 1 + (at * 7919) % total;
      (void)drive("v2.json", again);
      expect_old_or_new(moment + ", then the next run at call " + std::to_string(again));
      ++double_kills;
    }

    const auto rerun = drive("v2.json");
    ASSERT_EQ(rerun.exit, 0) << moment << "\n" << rerun.error;
    EXPECT_EQ(mod_folders(), new_folders) << "the run after " << moment << " did not finish the job";
    EXPECT_EQ(profile_files(), new_profile) << moment;
    EXPECT_FALSE(fs::exists(base / ".x")) << moment;
    EXPECT_TRUE(!fs::exists(base / ".b") || fs::is_empty(base / ".b")) << "leftovers in .b after " << moment;
    ++tried;
    if (HasFailure()) break;
  }
  std::string summary;
  for (const auto& [kind, count] : kinds) summary += " " + kind + " " + std::to_string(count);
  std::cout << "[kill] " << total << " file system calls in the update; killed at " << killed << " of them:" << summary
            << "; " << double_kills << " of the runs after a kill killed again\n";
  // The number of calls varies a little from run to run (threads and the log take part): a moment
  // past a run's last call finds it finished.
  EXPECT_GE(killed, tried * 9 / 10);
}

}  // namespace
}  // namespace morvik
