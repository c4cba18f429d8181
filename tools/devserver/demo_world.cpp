#include "demo_world.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/sha256.hpp"
#include "platform/process_runner.hpp"
#include "support/pe_builder.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void write_bytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string digest_of(const fs::path& file) {
  auto digest = morvik::sha256_file(file);
  if (!digest) throw std::runtime_error("cannot hash " + file.string());
  return *digest;
}

// The MD5 Nexus lists for a file.
std::string md5_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("cannot hash " + file.string());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The mods of the demo pack, each packed from tools/devserver/recipes/{folder}. `data` mods hold
// their files under Data/ (an MO2 mod folder is the Data folder); the root mod's files go beside
// SkyrimSE.exe.
const json kRecipes = json::parse(R"([
  {"name": "Demo Armors", "modId": 1001, "version": "1.0", "folder": "DemoArmors-1.0", "key": "demo-armors"},
  {"name": "Demo Lights", "modId": 1002, "version": "2.1", "folder": "DemoLights-2.1", "key": "demo-lights",
   "fileId": 2002},
  {"name": "Morvik Kveld Client Files", "modId": 0, "version": "2.4.0", "folder": "MorvikKveldClient-2.4.0",
   "key": "morvik-client", "route": "slow"}
])");
const json kRootRecipe = json::parse(R"({"folder": "DemoRoot-1.0", "key": "demo-root"})");

// The demo's ModOrganizer.exe. Given "moshortcut://{instance}:{title}" (Play passes
// "moshortcut://:SKSE"), it does what MO2 does with it: it looks the executable of that title up in
// the instance's ModOrganizer.ini beside it ([customExecutables], "N\title", "N\binary",
// "N\workingDirectory") and starts it there, detached, then exits. started.log beside it gets each
// start, and the process id of the program it started (which the demo loader hands on to its game).
constexpr const char* kDemoModOrganizer = R"sh(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
log="$here/started.log"
echo "$0 $*" >> "$log"
title=
for arg in "$@"; do
  case "$arg" in
    moshortcut://*) title=${arg#moshortcut://}; title=${title#*:} ;;
  esac
done
[ -n "$title" ] || exit 0
# One key of the first executable titled $title (the file's lines end in CR LF).
entry() {
  awk -v title="$title" -v key="$1" '
    { sub(/\r$/, "") }
    /^\[/ { section = $0; next }
    section == "[customExecutables]" && /^[0-9]+\\[A-Za-z]+=/ {
      cut = index($0, "\\"); eq = index($0, "=")
      n = substr($0, 1, cut - 1); name = substr($0, cut + 1, eq - cut - 1)
      value[n, name] = substr($0, eq + 1)
      if (name == "title" && value[n, name] == title && found == "") found = n
    }
    END {
      if (found == "") exit
      v = value[found, key]
      if (v ~ /^".*"$/) v = substr(v, 2, length(v) - 2)
      print v
    }' "$here/ModOrganizer.ini"
}
binary=$(entry binary)
dir=$(entry workingDirectory)
if [ -z "$binary" ]; then
  echo "no executable titled $title in $here/ModOrganizer.ini" >> "$log"
  exit 1
fi
cd "${dir:-$(dirname "$binary")}" || exit 1
# A session of its own and none of our streams: it outlives us, as the game outlives MO2.
setsid sh -c 'echo "started $$: $0 in $PWD" >> "$1"; exec "$0"' "$binary" "$log" </dev/null >/dev/null 2>&1 &
)sh";

// Marks a game folder the devserver made, and so may replace.
constexpr const char* kDemoGameMarker = ".morvik-demo-game";

// Bytes that look like an archive's and do not compress away: a fixed pseudo-random MiB, each
// copy stamped with its index.
void write_archive(const fs::path& file, std::uint64_t size) {
  static const std::string block = [] {
    std::string bytes(1 << 20, '\0');
    std::uint32_t state = 2463534242u;
    for (char& c : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      c = static_cast<char>(state);
    }
    return bytes;
  }();
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write("BSA\0", 4);
  for (std::uint64_t written = 4, index = 0; written < size; ++index) {
    std::string piece = block.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written)));
    const std::string stamp = std::to_string(index);
    piece.replace(0, std::min(stamp.size(), piece.size()), stamp.substr(0, piece.size()));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    written += piece.size();
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

json DemoWorld::pack_mod(const fs::path& recipes, const json& recipe, const std::string& files_url) {
  const fs::path source = recipes / recipe["folder"].get<std::string>();
  const std::string archive_name = recipe["folder"].get<std::string>() + ".7z";
  const fs::path archive = m_archives / archive_name;
  morvik::ProcessRequest pack{.program = "7zz", .args = {"a", "-t7z", "-mx=5", "-bd", archive.string(), "."},
                              .working_dir = source};
  const auto outcome = morvik::run_process(pack, {});
  if (!outcome || outcome->end != morvik::ProcessOutcome::End::exited || outcome->exit_code != 0) {
    throw std::runtime_error("7zz could not pack " + source.string() + " (install the 7zip package: scripts/setup-deps)");
  }
  const std::string key = recipe["key"];
  json declaration = {{"archive", archive_name}, {"key", key}, {"sha256", digest_of(archive)}, {"size", fs::file_size(archive)}};
  if (recipe.contains("fileId")) {
    // Hosted on the demo's Nexus: premium accounts get a download link, everyone else the page.
    const std::string md5 = md5_of(archive);
    declaration["fileId"] = recipe["fileId"];
    declaration["downloadPage"] = "https://www.nexusmods.com/skyrimspecialedition/mods/" + recipe["modId"].dump() + "?tab=files";
    declaration["nexusMd5"] = md5;
    m_nexus_files.push_back(DemoNexusFile{.mod_id = recipe["modId"], .file_id = recipe["fileId"], .name = archive_name,
                                          .md5 = md5, .url = files_url + "/" + archive_name});
  } else {
    // The slow route trickles its bytes: the launcher installs other mods meanwhile.
    declaration["url"] = files_url + (recipe.value("route", "") == "slow" ? "-slow/" : "/") + archive_name;
  }
  json files = json::array({declaration});
  std::vector<fs::path> members;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.is_regular_file()) members.push_back(fs::relative(entry.path(), source));
  }
  std::ranges::sort(members);
  std::string listing;  // the mod's hash covers each file's place and digest
  std::uint64_t size = 0;
  for (const auto& member : members) {
    const std::string inside = member.parent_path().generic_string();
    std::string to = inside;
    if (to == "Data") {
      to = "root";
    } else if (to.starts_with("Data/")) {
      to.erase(0, 5);
    } else if (to.empty()) {
      to = "root";
    }
    const std::string digest = digest_of(source / member);
    size += fs::file_size(source / member);
    listing += to + "/" + member.filename().string() + ":" + digest + "\n";
    files.push_back(json{{"file", member.filename().string()},
                         {"to", to},
                         {"from", inside.empty() ? key : key + "/" + inside},
                         {"sha256", digest},
                         {"size", fs::file_size(source / member)}});
  }
  return json{{"files", files}, {"hash", morvik::sha256_hex(listing)}, {"size", size}};
}

DemoWorld::DemoWorld(const fs::path& recipes, const fs::path& dir, const std::string& files_url,
                     const DemoGameOptions& game)
    : m_archives(dir / "archives"),
      m_game(game.dir.empty() ? dir / "game" / "Skyrim Special Edition" : game.dir) {
  // Only what this world made before is replaced; the rest of the folder stays as it is.
  fs::remove_all(m_archives);
  if (!game.dir.empty() && fs::exists(m_game) && !fs::is_empty(m_game) && !fs::exists(m_game / kDemoGameMarker)) {
    throw std::runtime_error(m_game.string() + " is not a demo game folder: it is left alone");
  }
  fs::remove_all(game.dir.empty() ? dir / "game" : m_game);
  fs::create_directories(m_archives);
  make_game(game, game.cache.empty() ? dir / "game-cache" : game.cache);
  const std::string creation = "TES4 demo Creation: a lantern\n";
  write_bytes(m_game / "Data" / "ccDEMSSE001-Lantern.esl", creation);

  // A stand-in MO2 release: programs named like MO2's that record how they were started in
  // started.log beside them; ModOrganizer.exe also runs a shortcut as MO2 does.
  const fs::path mo2_src = dir / "mo2-release";
  fs::remove_all(mo2_src);
  write_bytes(mo2_src / "nxmhandler.exe", "#!/bin/sh\necho \"$0 $*\" >> \"$(dirname \"$0\")/started.log\"\n");
  write_bytes(mo2_src / "ModOrganizer.exe", kDemoModOrganizer);
  for (const char* program : {"ModOrganizer.exe", "nxmhandler.exe"}) {
    fs::permissions(mo2_src / program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  write_bytes(mo2_src / "dlls" / "Qt5Core.dll", "demo Qt library\n");
  write_bytes(mo2_src / "plugins" / "game_skyrimse.dll", "demo MO2 plugin\n");
  write_bytes(mo2_src / "stylesheets" / "Paper Dark.qss", "/* demo style */\n");
  m_mo2 = m_archives / "Mod.Organizer-2.5.2.7z";
  morvik::ProcessRequest pack_mo2{.program = "7zz", .args = {"a", "-t7z", "-bd", m_mo2.string(), "."}, .working_dir = mo2_src};
  const auto packed_mo2 = morvik::run_process(pack_mo2, {});
  if (!packed_mo2 || !packed_mo2->succeeded()) throw std::runtime_error("7zz could not pack the demo MO2 release");
  fs::remove_all(mo2_src);
  m_mo2_sha256 = digest_of(m_mo2);

  make_masters(dir);
  make_skse(dir);

  json mods = json::array();
  for (const auto& recipe : kRecipes) {
    json packed = pack_mod(recipes, recipe, files_url);
    mods.push_back(json{{"name", recipe["name"]},
                        {"modId", recipe["modId"]},
                        {"version", recipe["version"]},
                        {"hash", packed["hash"]},
                        {"size", packed["size"]},
                        {"files", packed["files"]}});
  }
  const json root = pack_mod(recipes, kRootRecipe, files_url);
  const json manifest = {
      {"version", "2.4.0"},
      {"build", {{"demo", true}}},
      {"gameExes", {digest_of(m_game / "SkyrimSE.exe")}},
      {"mods", mods},
      {"gameFiles", root["files"]},
      {"modlist", "# Demo load order\r\n+Demo Armors\r\n-Lights_separator\r\n+Demo Lights\r\n+Morvik Kveld Client Files\r\n"},
      {"plugins", "DemoArmors.esp\r\n"},
      {"creations",
       {{"hash", "demo-creations-1"},
        {"files",
         {{{"name", "ccDEMSSE001-Lantern.esl"},
           {"title", "Demo Lantern"},
           {"to", "Data/ccDEMSSE001-Lantern.esl"},
           {"accept", {{{"size", creation.size()}, {"sha256", morvik::sha256_hex(creation)}}}}}}},
        // Where a player's own installation keeps them: the launcher's copy takes them from there.
        {"searchDirs", {"Data"}}}},
      {"settings", "[General]\r\nLanguage=polish\r\n"},
      {"initweaks", ""},
  };
  m_manifest_text = manifest.dump(2);
}


// A vanilla Steam 1.6.1170 game as the launcher's copy sees it: the programs (a PE image with its
// version resource), INIs, the masters, their archives, videos and string tables. The big texture
// and mesh archives are made once in the cache and linked in, so a demo game of a few hundred MB
// costs nothing on the next start.
void DemoWorld::make_game(const DemoGameOptions& options, const fs::path& cache) {
  write_bytes(m_game / kDemoGameMarker, "made by the devserver; replaced at its next start\n");
  morvik::test::write_pe_image(m_game / "SkyrimSE.exe", morvik::test::PeOptions{});
  for (const char* file : {"steam_api64.dll", "SkyrimSELauncher.exe", "bink2w64.dll", "Skyrim_Default.ini", "High.ini",
                           "Medium.ini", "Low.ini", "Ultra.ini"}) {
    write_bytes(m_game / file, std::string("demo ") + file + "\n");
  }
  write_bytes(m_game / "Skyrim" / "SkyrimPrefs.ini",
              "[Display]\r\nbFull Screen=0\r\nbBorderless=1\r\niSize W=1280\r\niSize H=720\r\nbUseTAA=1\r\n"
              "bFXAAEnabled=0\r\n[Controls]\r\nbInvertY=0\r\n");
  for (const char* master : {"Skyrim.esm", "HearthFires.esm", "Dragonborn.esm", "_ResourcePack.esl"}) {
    write_bytes(m_game / "Data" / master, "TES4 demo master " + std::string(master) + "\n" + std::string(4096, 'm'));
  }
  for (const char* archive : {"Skyrim - Sounds.bsa", "Skyrim - Voices_en0.bsa", "Skyrim - Interface.bsa", "Skyrim - Misc.bsa",
                              "Skyrim - Animations.bsa", "Skyrim - Shaders.bsa", "Update.bsa", "Dawnguard.bsa",
                              "HearthFires.bsa", "Dragonborn.bsa", "_ResourcePack.bsa", "MarketplaceTextures.bsa"}) {
    write_archive(m_game / "Data" / archive, 64 * 1024);
  }
  for (const char* video : {"BGS_Logo.bik", "SkyrimIntro.bik", "Dawnguard_Intro.bik"}) {
    write_archive(m_game / "Data" / "Video" / video, 256 * 1024);
  }
  for (const char* stem : {"Skyrim", "Update", "Dawnguard", "HearthFires", "Dragonborn"}) {
    for (const char* kind : {".STRINGS", ".DLSTRINGS", ".ILSTRINGS"}) {
      write_bytes(m_game / "Data" / "Strings" / (std::string(stem) + "_English" + kind), std::string(2048, 's'));
    }
  }
  // Eleven texture and mesh archives share the size asked for.
  constexpr int kBig = 11;
  const std::uint64_t each = options.archive_mb == 0 ? 16 * 1024 : options.archive_mb * 1024 * 1024 / kBig;
  for (int i = 0; i < kBig; ++i) {
    const std::string name = i < 9 ? "Skyrim - Textures" + std::to_string(i) + ".bsa" : "Skyrim - Meshes" + std::to_string(i - 9) + ".bsa";
    const fs::path kept = cache / name;
    std::error_code ec;
    if (fs::file_size(kept, ec) != each || ec) write_archive(kept, each);
    fs::create_directories(m_game / "Data");
    fs::create_hard_link(kept, m_game / "Data" / name, ec);
    if (ec) fs::copy_file(kept, m_game / "Data" / name, fs::copy_options::overwrite_existing);
  }
}

// A stand-in SKSE release: a loader that runs as a process named like the game (so the launcher
// sees the game running), a runtime DLL and the Papyrus scripts, packed with 7-Zip under a top
// folder named after the archive, as the real release is; and a build table with its digests.
void DemoWorld::make_skse(const fs::path& dir) {
  const fs::path src = dir / "skse-release";
  fs::remove_all(src);
  const fs::path top = src / "skse64_2_02_06";
  write_bytes(top / "skse64_loader.exe", "#!/bin/bash\n# demo SKSE loader: the game runs for a minute\nexec -a SkyrimSE.exe sleep 60\n");
  fs::permissions(top / "skse64_loader.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  write_bytes(top / "skse64_1_6_1170.dll", "demo SKSE runtime for 1.6.1170\n");
  write_bytes(top / "Data" / "Scripts" / "skse.pex", "demo SKSE Papyrus script\n");
  m_skse_archive = m_archives / "skse64_2_02_06.7z";
  morvik::ProcessRequest pack{.program = "7zz", .args = {"a", "-t7z", "-bd", m_skse_archive.string(), "."}, .working_dir = src};
  const auto packed = morvik::run_process(pack, {});
  if (!packed || !packed->succeeded()) throw std::runtime_error("7zz could not pack the demo SKSE release");
  const json table = {{"builds",
                       {{{"store", "Steam"},
                         {"version", "1.6.1170.0"},
                         {"archive", "skse64_2_02_06.7z"},
                         {"size", fs::file_size(m_skse_archive)},
                         {"source", {{"type", "website"}}},
                         {"runtimeDll", "skse64_1_6_1170.dll"},
                         {"archiveSha256", digest_of(m_skse_archive)},
                         {"loaderSha256", digest_of(top / "skse64_loader.exe")},
                         {"runtimeDllSha256", digest_of(top / "skse64_1_6_1170.dll")}}}}};
  fs::remove_all(src);
  m_skse_table = dir / "skse" / "builds.json";
  write_bytes(m_skse_table, table.dump(2));
}

// Official masters as a cleaning tool would find them (scaled down), their cleaned forms, real
// xdelta3 patches between the two, and the table that names them with the demo's own digests.
void DemoWorld::make_masters(const fs::path& dir) {
  const fs::path patches = dir / "cleaned-masters";
  fs::remove_all(patches);
  fs::create_directories(patches);
  const fs::path work = dir / "masters-work";
  json rows = json::array();
  struct Demo {
    const char* master;
    const char* store;
    const char* patch;
    std::size_t size;
  };
  for (const Demo& demo : {Demo{"Update.esm", "Steam", "Update_Steam.vcdiff", 400'000},
                           Demo{"Dawnguard.esm", "Steam", "Dawnguard_Steam.vcdiff", 600'000},
                           Demo{"ccBGSSSE001-Fish.esm", "Shared", "ccBGSSSE001-Fish.vcdiff", 120'000}}) {
    std::string original(demo.size, '\0');
    std::uint32_t state = static_cast<std::uint32_t>(demo.size);
    for (char& c : original) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    // Cleaning drops a few records and rewrites a header field.
    std::string cleaned = original.substr(0, demo.size / 3) + original.substr(demo.size / 3 + demo.size / 20);
    cleaned.replace(0, 4, "TES4");
    write_bytes(m_game / "Data" / demo.master, original);
    write_bytes(work / "original", original);
    write_bytes(work / "cleaned", cleaned);
    morvik::ProcessRequest encode{.program = "xdelta3",
                                  .args = {"-e", "-f", "-s", (work / "original").string(), (work / "cleaned").string(),
                                           (patches / demo.patch).string()}};
    const auto made = morvik::run_process(encode, {});
    if (!made || !made->succeeded()) throw std::runtime_error("xdelta3 could not make the demo patches (scripts/setup-deps)");
    rows.push_back(json{{"master", demo.master},
                        {"variants", {{{"store", demo.store},
                                       {"patch", demo.patch},
                                       {"patchSha256", digest_of(patches / demo.patch)},
                                       {"originalSize", original.size()},
                                       {"cleanedSize", cleaned.size()},
                                       {"cleanedSha256", morvik::sha256_hex(cleaned)}}}}});
  }
  fs::remove_all(work);
  m_masters_table = patches / "masters.json";
  write_bytes(m_masters_table, json{{"masters", rows}}.dump(2));
}

namespace {

// A file of the world as the reply, or 404 when it is not there (or not `offered`).
void send_file(httplib::Response& res, const fs::path& file, const char* type, bool offered = true) {
  if (!offered || !fs::is_regular_file(file)) {
    res.status = 404;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  res.set_content(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), type);
}

}  // namespace

void add_world_routes(httplib::Server& server, const std::string& base, const DemoWorld& world) {
  // The server's validator is the SHA-256 of the body, as the launcher's cache computes it.
  const std::string etag = "\"" + morvik::sha256_hex(world.manifest_text()) + "\"";
  server.Get(base + "/api/manifest", [&world, etag](const httplib::Request& req, httplib::Response& res) {
    // The test server has no pack published yet, and no server has a Steam 1.7.104 client: the
    // launcher's texts for both can be seen.
    if (req.get_param_value("server") == "morvik-test") {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    if (req.has_param("runtime")) {
      res.status = 404;
      res.set_content(R"({"error":"runtimeUnavailable"})", "application/json");
      return;
    }
    res.set_header("ETag", etag);
    if (req.get_header_value("If-None-Match") == etag) {
      res.status = 304;
      return;
    }
    res.set_content(world.manifest_text(), "application/json");
  });
  server.Get(base + kDemoMo2Path, [&world](const httplib::Request&, httplib::Response& res) {
    send_file(res, world.mo2_archive(), "application/x-7z-compressed");
  });
  server.Get(base + R"(/files/cleaned-masters/([A-Za-z0-9._-]+\.vcdiff))", [&world](const httplib::Request& req, httplib::Response& res) {
    send_file(res, world.patches_dir() / std::string(req.matches[1]), "application/octet-stream");
  });
  server.Get(base + R"(/skse/beta/(skse64_[A-Za-z0-9_]+\.7z))", [&world](const httplib::Request& req, httplib::Response& res) {
    send_file(res, world.skse_archive().parent_path() / std::string(req.matches[1]), "application/x-7z-compressed",
              std::string(req.matches[1]) == world.skse_archive().filename().string());
  });
  // Archives by name; cpp-httplib answers Range requests (206) for content set this way.
  server.Get(base + R"(/files/archives/([A-Za-z0-9._-]+\.7z))", [&world](const httplib::Request& req, httplib::Response& res) {
    send_file(res, world.archives_dir() / std::string(req.matches[1]), "application/x-7z-compressed");
  });
  // The same archives a kilobyte at a time, 150 ms apart (a slow file host).
  server.Get(base + R"(/files/archives-slow/([A-Za-z0-9._-]+\.7z))", [&world](const httplib::Request& req, httplib::Response& res) {
    const fs::path file = world.archives_dir() / std::string(req.matches[1]);
    if (!fs::is_regular_file(file)) {
      res.status = 404;
      return;
    }
    std::ifstream in(file, std::ios::binary);
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    res.set_content_provider(bytes->size(), "application/x-7z-compressed",
                             [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(150));
                               const std::size_t piece = std::min<std::size_t>({length, 1024, bytes->size() - offset});
                               return sink.write(bytes->data() + offset, piece);
                             });
  });
}
