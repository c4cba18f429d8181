#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/app_state.hpp"
#include "app/log.hpp"
#include "common/sha256.hpp"
#include "install/manifest.hpp"
#include "install/mesh_table.hpp"
#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morvik {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A mesh table of the tests' own: two synthetic models, their digests computed from their bytes.
std::unique_ptr<MeshTable> test_mesh_table() {
  const std::string model_a(40, 'x');
  std::string patched_a = model_a;
  patched_a[3] = 'y';
  const std::string model_b(24, 'z');
  const std::string text =
      "[\r\n  {\r\n    \"bsa\": \"Test - Meshes.bsa\",\r\n    \"files\": [\r\n      {\"member\": \"meshes/a.nif\", \"to\": "
      "\"meshes/a.nif\", \"sha256\": \"" + sha256_hex(patched_a) + "\", \"sourceSha256\": \"" + sha256_hex(model_a) +
      "\", \"size\": 40, \"edits\": [[3, [120], [121]]]},\r\n      {\"member\": \"Meshes/B.nif\", \"to\": \"meshes/b2.nif\", "
      "\"sha256\": \"" + sha256_hex(model_b) + "\", \"sourceSha256\": \"" + sha256_hex(model_b) +
      "\", \"size\": 24, \"edits\": []}\r\n    ]\r\n  }\r\n]\r\n";
  auto table = std::make_unique<MeshTable>();
  table->text = text;
  table->archives = parse_mesh_table(text).value();
  return table;
}

class Plan : public ::testing::Test {
 protected:
  PlanContext context(const MeshTable& mesh) {
    return PlanContext{.mesh_table = mesh, .archive_loopback = LoopbackAccess::allowed, .exe_digests = digests, .log = log};
  }
  // The plan from the manifest as a tree, which must equal the plan read from its text the way the
  // launcher reads it (file entries turned into plan files during the parse). The text puts each
  // object's members in name order, so a mod's files come before its modId and name, and the game
  // files before the mods.
  std::expected<ordered_json, std::string> build(const json& manifest, std::optional<std::string> runtime = {}) {
    auto from_tree = build_install_plan(manifest, runtime, context(*table));
    const auto from_text = build_install_plan_from_text(manifest.dump(), runtime, context(*table));
    EXPECT_EQ(from_text.has_value(), from_tree.has_value()) << manifest.dump();
    if (from_text && from_tree) {
      EXPECT_EQ(*from_text, *from_tree) << manifest.dump();
    } else if (!from_text && !from_tree) {
      EXPECT_EQ(from_text.error(), from_tree.error()) << manifest.dump();
    }
    return from_tree;
  }
  std::string log_text() { return test::read_file(dir / "install.log"); }

  test::TempDir dir;
  Log log{dir / "install.log", Log::Console::none};
  GameExeDigests digests;
  std::unique_ptr<MeshTable> table = test_mesh_table();
};

json archive(std::string key, json more = json::object()) {
  json a = {{"archive", key + ".7z"}, {"key", key}, {"sha256", kDigestA}, {"size", 10}};
  a.update(more);
  return a;
}

TEST_F(Plan, NormalizesFilesArchivesOrderAndRootHash) {
  const json manifest = {
      {"version", "2.4.0"},
      {"build", {{"n", 7}}},
      {"mods",
       {{{"name", "Alpha"},
         {"modId", 11},
         {"hash", "h1"},
         {"files",
          {archive("K", {{"fileId", 5}, {"url", "https://files.example/K.7z"}}),
           {{"file", "a.esp"}, {"to", "root"}, {"from", "K/Data"}, {"sha256", kDigestB}, {"size", 3}},
           {{"file", "x.dll"}, {"to", "root/SKSE/Plugins"}, {"from", "K"}, {"name", "y.dll"}}}}},
        {{"name", "Beta"},
         {"modId", 12},
         {"files",
          {archive("K", {{"archive", "other.7z"}, {"sha256", kDigestB}}), archive("N", {{"fileId", 99}}),
           archive("P", {{"downloadPage", "https://www.nexusmods.com/skyrimspecialedition/mods/1"}, {"modId", 3},
                         {"nexusMd5", "abc"}}),
           archive("Q", {{"downloadPage", "http://www.nexusmods.com/x"}}),
           archive("R", {{"downloadPage", "https://user@github.com/x"}}),
           archive("S", {{"downloadPage", "https://github.com:443/x"}}),
           archive("T", {{"downloadPage", "https://evil.example/x"}}),
           {{"file", "b.esp"}, {"to", "Data"}, {"from", "N"}}}}}}},
      {"gameFiles", json::array()},
      {"modlist", "# comment\r\n+Alpha\r\n-Beta_separator\n-Gamma\n*Delta\n  + Spaced  \n"},
      {"plugins", "Skyrim.esm\r\n\r\n# no\r\n  a.esp  \n"},
      {"creations", {{"c", 1}}},
      {"settings", "[General]"},
  };
  const auto plan = build(manifest).value();
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "mods", "archives", "root", "rootHash", "order", "plugins",
                                            "creations", "settings", "initweaks", "localMeshFixes"}));
  EXPECT_EQ(plan["mods"][0]["files"][0],
            (ordered_json{{"to", "a.esp"}, {"archive", "K"}, {"from", "Data/a.esp"}, {"sha256", kDigestB}, {"size", 3}}));
  EXPECT_EQ(plan["mods"][0]["files"][1],
            (ordered_json{{"to", "SKSE/Plugins/x.dll"}, {"archive", "K"}, {"from", "y.dll"}, {"sha256", nullptr}, {"size", nullptr}}));
  EXPECT_EQ(plan["mods"][1]["files"][0]["to"], "Data/b.esp");
  EXPECT_EQ(plan["mods"][1]["version"], nullptr);

  const auto& archives = plan["archives"];
  ASSERT_EQ(archives.size(), 7u) << "K is declared twice and kept once";
  EXPECT_EQ(archives[0], (ordered_json{{"id", "K"}, {"name", "K.7z"}, {"hash", kDigestA}, {"size", 10},
                                       {"source", {{"type", "url"}, {"url", "https://files.example/K.7z"}}}}));
  EXPECT_EQ(archives[1]["source"], (ordered_json{{"type", "nexus"}, {"modId", 12}, {"fileId", 99}}));
  EXPECT_EQ(archives[2]["source"],
            (ordered_json{{"type", "manual"}, {"name", "P.7z"}, {"page", "https://www.nexusmods.com/skyrimspecialedition/mods/1"},
                          {"modId", 3}, {"nexusMd5", "abc"}}));
  for (std::size_t i = 3; i < 7; ++i) {
    EXPECT_EQ(archives[i]["source"], (ordered_json{{"type", "manual"}, {"name", archives[i]["name"]}})) << archives[i]["id"];
  }
  EXPECT_EQ(plan["root"], ordered_json::array());
  EXPECT_EQ(plan["rootHash"], kEmptySha);
  EXPECT_EQ(plan["order"], (ordered_json{"Alpha", "Beta_separator", "Spaced"}));
  EXPECT_EQ(plan["plugins"], (ordered_json{"Skyrim.esm", "a.esp"}));
  EXPECT_EQ(plan["creations"], (ordered_json{{"c", 1}}));
  EXPECT_EQ(plan["initweaks"], nullptr);
  EXPECT_EQ(plan["localMeshFixes"], false);
}

TEST_F(Plan, TheTextIsReadInItsOwnOrderWithoutHoldingTheFileEntries) {
  // Members in the server's order (names after files, files listed twice, game files first); an
  // entry in a list that is not a mod's file list is read as it is.
  const std::string text = R"({"gameFiles": [{"archive": "G.7z", "key": "K", "sha256": ")" + kDigestA +
                           R"(", "size": 1}, {"file": "d.dll", "to": "root", "from": "K"}],
    "mods": [{"files": [{"file": "old.esp", "to": "Data", "from": "K"}], "hash": "h",
              "files": [{"file": "a.esp", "to": "Data", "from": "K/x", "sha256": ")" + kDigestB + R"(", "size": 2},
                        {"archive": "K.7z", "key": "K", "sha256": ")" + kDigestB + R"(", "size": 3, "fileId": 4}],
              "modId": 77, "name": "Late"},
             {"name": "Other", "extra": {"files": [{"file": "b.esp", "to": "Data", "from": "K"}]}, "files": []},
             {"name": "Third", "files": [
               {"file": "c.esp", "to": "Data", "from": "K", "sha256": ")" + kDigestB + R"(", "size": 2, "tags": ["x", {"y": 1}]},
               {"file": "dup.esp", "to": "Data", "from": "K", "file": "e.esp", "sha256": ")" + kDigestB + R"(", "size": 2.0}]}],
    "version": "2.4.0"})";
  const auto from_text = build_install_plan_from_text(text, std::nullopt, context(*table));
  ASSERT_TRUE(from_text.has_value()) << from_text.error();
  const auto from_tree = build_install_plan(json::parse(text), std::nullopt, context(*table));
  ASSERT_TRUE(from_tree.has_value());
  EXPECT_EQ(*from_text, *from_tree);
  EXPECT_EQ((*from_text)["mods"][0]["files"],
            (ordered_json{{{"to", "Data/a.esp"}, {"archive", "K"}, {"from", "x/a.esp"}, {"sha256", kDigestB}, {"size", 2}}}))
      << "the second list of files counts, as in the tree";
  EXPECT_EQ((*from_text)["archives"][0]["source"], (ordered_json{{"type", "nexus"}, {"modId", 77}, {"fileId", 4}}))
      << "the mod's archive is declared first, with the modId that follows its files";
  EXPECT_EQ((*from_text)["archives"].size(), 1u);
  EXPECT_EQ((*from_text)["mods"][2]["files"][0]["to"], "Data/c.esp") << "an entry holding a list is read whole";
  EXPECT_EQ((*from_text)["mods"][2]["files"][1]["to"], "Data/e.esp") << "a member named twice counts with its last value";

  EXPECT_EQ(build_install_plan_from_text("{\"mods\": [", std::nullopt, context(*table)).error().rfind("Nieprawidłowy JSON: ", 0),
            0u);
  EXPECT_EQ(build_install_plan_from_text(std::string(100, '[') + std::string(100, ']'), std::nullopt, context(*table)).error(),
            "Nieprawidłowy JSON: nested deeper than 64 levels");
}

TEST_F(Plan, RootFilesHashTheirPathsAndDigests) {
  const json manifest = {
      {"gameFiles",
       {archive("C"), {{"file", "skse64_loader.exe"}, {"to", "root"}, {"from", "C"}, {"sha256", kDigestA}},
        {{"file", "a.dll"}, {"to", "Data/SKSE"}, {"from", "C/x"}, {"sha256", 5}}}}};
  const auto plan = build(manifest).value();
  EXPECT_EQ(plan["rootHash"], sha256_hex("skse64_loader.exe:" + kDigestA + "\nData/SKSE/a.dll:"));
  EXPECT_EQ(plan["root"][1]["from"], "x/a.dll");
}

TEST_F(Plan, RuntimeKeyedReleasesAndTheAcceptedGameBuilds) {
  const std::string key(kSteamRuntime);
  struct Case {
    json manifest;
    std::optional<std::string> runtime;
    std::string error;  // empty: builds
  };
  const std::vector<Case> cases = {
      {{{"runtime", key}}, key, ""},
      {{{"runtime", key}, {"diagnostic", false}}, key, "Manifest nie jest wydaniem klienta dla Skyrim Steam 1.7.104."},
      {{{"runtime", "steam-1.6.640"}}, key, "Manifest nie jest wydaniem klienta dla Skyrim Steam 1.7.104."},
      {json::object(), key, "Manifest nie jest wydaniem klienta dla Skyrim Steam 1.7.104."},
      {{{"runtime", key}, {"localMeshFixes", "steam-17104-models-v3"}}, key,
       "Wersja launchera nie obsługuje poprawek modeli wymaganych przez ten klient gry."},
      {{{"runtime", key}, {"localMeshFixes", "steam-17104-models-v3"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto plan = build(c.manifest, c.runtime);
    EXPECT_EQ(plan.has_value() ? "" : plan.error(), c.error) << c.manifest.dump();
    if (plan) {
      EXPECT_EQ((*plan)["localMeshFixes"], false);
    }
  }

  const auto builtin = digests.accepted();
  ASSERT_TRUE(build({{"gameExes", json::array()}}).has_value());
  EXPECT_EQ(digests.accepted(), builtin) << "an empty list locks nobody out";
  EXPECT_THAT(log_text(), HasSubstr("lists no usable accepted game builds"));
  ASSERT_TRUE(build({{"runtime", key}, {"gameExes", {"ABCDEF", 3, "012"}}}, key).has_value());
  EXPECT_EQ(digests.accepted(), builtin) << "not read for a runtime-keyed release";
  ASSERT_TRUE(build({{"gameExes", {"ABCDEF", 3}}}).has_value());
  EXPECT_EQ(digests.accepted(), builtin) << "no entry that could ever match: the built-in builds stay";
  const std::string upper(64, 'E');
  EXPECT_FALSE(build({{"gameExes", {upper}}, {"mods", {{{"name", ".."}}}}}).has_value());
  EXPECT_EQ(digests.accepted(), builtin) << "a refused manifest changes nothing";
  ASSERT_TRUE(build({{"gameExes", {upper, "012", kDigestA}}}).has_value());
  EXPECT_EQ(digests.accepted(), (std::vector<std::string>{std::string(64, 'e'), kDigestA}));
}

TEST_F(Plan, TheMeshPatchModComesFromTheTable) {
  const json release = {{"runtime", "steam-1.7.104"},
                        {"localMeshFixes", "steam-17104-models-v2"},
                        {"mods", {{{"name", "Alpha"}}, {{"name", "Morvik Kveld Client Files"}}}},
                        {"modlist", "+Alpha\n+Morvik Kveld Client Files\n"}};
  const auto plan = build(release, std::string(kSteamRuntime)).value();
  EXPECT_EQ(plan["localMeshFixes"], true);
  EXPECT_EQ(plan["mods"][1]["name"], "Morvik Kveld - Poprawki modeli") << "just before the client files";
  EXPECT_EQ(plan["order"], (ordered_json{"Alpha", "Morvik Kveld - Poprawki modeli", "Morvik Kveld Client Files"}));
  const auto& mod = plan["mods"][1];
  EXPECT_EQ(mod["hash"], sha256_hex(table->text)) << "the digest of the table text byte for byte";
  EXPECT_EQ(mod["modId"], 0);
  EXPECT_EQ(mod["size"], 64);
  EXPECT_EQ(mod["files"][1], (ordered_json{{"to", "meshes/b2.nif"}, {"size", 24}, {"sha256", sha256_hex(std::string(24, 'z'))}}));

  json alone = release;
  alone["mods"] = {{{"name", "Alpha"}}};
  alone["modlist"] = "+Alpha";
  const auto first = build(alone).value();
  EXPECT_EQ(first["mods"][0]["name"], "Morvik Kveld - Poprawki modeli");
  EXPECT_EQ(first["order"][0], "Morvik Kveld - Poprawki modeli");

  MeshTable empty;
  empty.text = "[]\r\n";
  for (int i = 0; i < 2; ++i) {
    const auto without = build_install_plan(release, std::string(kSteamRuntime), context(empty)).value();
    EXPECT_EQ(without["localMeshFixes"], false);
    EXPECT_EQ(without["mods"].size(), 2u);
  }
  const std::string text = log_text();
  EXPECT_EQ(text.find("mesh patch table has no rows"), text.rfind("mesh patch table has no rows")) << "logged once";
  EXPECT_NE(text.find("mesh patch table has no rows"), std::string::npos);
}

TEST_F(Plan, BrokenManifestsAreRefusedNamingTheEntry) {
  const auto mod = [](json name, json files) { return json{{"mods", {{{"name", std::move(name)}, {"files", std::move(files)}}}}}; };
  const json entry = {{"file", "a.esp"}, {"to", "Data"}, {"from", "K"}};
  struct Case {
    json manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {mod("", json::array()), "mod nr 1 ma niedozwoloną nazwę „”"},
      {mod(".", json::array()), "niedozwoloną nazwę „.”"},
      {mod("..", json::array()), "niedozwoloną nazwę „..”"},
      {mod("a/b", json::array()), "niedozwoloną nazwę „a/b”"},
      {mod("a\\b", json::array()), "niedozwoloną nazwę „a\\b”"},
      {mod("a\r\nb", json::array()), "niedozwoloną nazwę „a??b”"},
      {mod(nullptr, json::array()), "mod nr 1 ma niedozwoloną nazwę"},
      {json{{"mods", {{{"name", "Same"}}, {{"name", "SAME"}}}}}, "dwa mody mają nazwę „SAME”"},
      {json{{"mods", {{{"name", "Lights"}}, {{"name", "Lights?"}}}}}, "dwa mody mają nazwę „Lights?”"},
      // The launcher's own folders in `mods`, in any letter case, and its backup suffix.
      {mod("SKSE", json::array()), "mod nr 1 ma nazwę „SKSE”, której launcher używa dla własnych folderów."},
      {mod("skse", json::array()), "ma nazwę „skse”, której launcher używa"},
      {mod("SK*SE", json::array()), "ma nazwę „SK*SE”, której launcher używa"},
      {mod("Demo Armors.stale", json::array()), "ma nazwę „Demo Armors.stale”, której launcher używa"},
      {mod("Demo Armors.STALE", json::array()), "której launcher używa"},
      {mod(".morvik-skse-previous", json::array()), "której launcher używa"},
      {mod("Armors_separator", json::array()), "której launcher używa"},
      {mod("M", {archive("../K")}), "archiwum „../K” w „M”: niedozwolony klucz archiwum."},
      {mod("M", {archive("K", {{"archive", "../x.7z"}})}), "niedozwolona nazwa pliku „../x.7z”"},
      {mod("M", {archive("K", {{"sha256", nullptr}})}), "archiwum „K” w „M”: brak sumy SHA-256"},
      {mod("M", {archive("K", {{"sha256", std::string(64, 'A')}})}), "brak sumy SHA-256"},
      {mod("M", {archive("K", {{"url", "http://files.example/K.7z"}})}), "bez HTTPS"},
      {mod("M", {archive("K"), json{{"file", "../../evil.dll"}, {"to", "Data"}, {"from", "K"}}}),
       "niedozwolona ścieżka pliku „Data/../../evil.dll” w „M”"},
      {mod("M", {archive("K"), json{{"file", "a.esp"}, {"to", "C:/Windows"}, {"from", "K"}}}), "niedozwolona ścieżka pliku"},
      {mod("M", {archive("K"), json{{"file", "a.esp"}, {"to", "root"}, {"from", "K/../../x"}}}),
       "niedozwolona ścieżka w archiwum „K/../../x”"},
      {mod("M", {archive("K"), json{{"file", "a.esp"}, {"from", "K"}, {"name", "/etc/passwd"}}}), "niedozwolona ścieżka w archiwum"},
      {mod("M", {entry}), "plik „Data/a.esp” w „M” odwołuje się do archiwum „K”, którego manifest nie deklaruje."},
      {mod("M", {json{{"file", "a.esp"}}}), "odwołuje się do archiwum „”"},
      {json{{"gameFiles", {json{{"file", "../x.dll"}, {"to", "root"}, {"from", "K"}}}}}, "w „pliki gry”"},
  };
  for (const auto& c : cases) {
    const auto plan = build(c.manifest);
    ASSERT_FALSE(plan.has_value()) << c.manifest.dump();
    EXPECT_THAT(plan.error(), HasSubstr("Nieprawidłowy manifest: "));
    EXPECT_THAT(plan.error(), HasSubstr(c.error)) << c.manifest.dump();
  }
  const json squatter = {{"runtime", "steam-1.7.104"},
                        {"localMeshFixes", "steam-17104-models-v2"},
                        {"mods", {{{"name", "morvik kveld - poprawki modeli"}}}}};
  EXPECT_THAT(build(squatter).error(), HasSubstr("dwa mody mają nazwę „Morvik Kveld - Poprawki modeli”"));
  const json local = mod("M", {archive("K", {{"url", "http://127.0.0.1:9/K.7z"}})});
  EXPECT_TRUE(build(local).has_value()) << "the tests' and the demo's backend on this computer";
  GameExeDigests other;
  const PlanContext refused{.mesh_table = *table, .archive_loopback = LoopbackAccess::refused, .exe_digests = other, .log = log};
  EXPECT_THAT(build_install_plan(local, std::nullopt, refused).error(), HasSubstr("Odmowa pobierania z adresu tego komputera."));
  // An archive used before the list that declares it is fine: archives are shared across mods.
  const json later = {{"mods", {{{"name", "A"}, {"files", {entry}}}, {{"name", "B"}, {"files", {archive("K")}}}}}};
  EXPECT_TRUE(build(later).has_value());
}

TEST(MeshTable, TheShippedTableParsesAndEveryRowIsComplete) {
  const MeshTable& shipped = load_mesh_table();
  EXPECT_EQ(&shipped, &load_mesh_table()) << "parsed once";
  for (const auto& archive : shipped.archives) {
    for (const auto& model : archive.models) EXPECT_EQ(model.sha256.size(), 64u) << model.member;
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string digest(64, 'a');
  const auto model = [&](std::string to, std::string edits, std::string size = "8") {
    return "[{\"bsa\":\"a.bsa\",\"files\":[{\"member\":\"m.nif\",\"to\":\"" + to + "\",\"sha256\":\"" + digest +
           "\",\"sourceSha256\":\"" + digest + "\",\"size\":" + size + ",\"edits\":" + edits + "}]}]";
  };
  const std::vector<Case> cases = {
      {model("meshes/m.nif", "[[7,[1],[2]]]"), ""},
      {model("../m.nif", "[]"), "leaves its folder"},
      {model("meshes/m.nif", "[[8,[1],[2]]]"), "outside the model"},
      {model("meshes/m.nif", "[[0,[1,2],[2]]]"), "outside the model"},
      {model("meshes/m.nif", "[[0,[256],[2]]]"), "outside the model"},
      {model("meshes/m.nif", "[[0,[1]]]"), "malformed edit"},
      {model("meshes/m.nif", "[]", "-1"), "no size"},
      {"{}", "not an array"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_mesh_table(c.text);
    EXPECT_EQ(parsed.has_value(), c.error.empty()) << c.text;
    if (!parsed) {
      EXPECT_THAT(parsed.error(), HasSubstr(c.error));
    }
  }
}

// The backend's manifest endpoint, scripted per test.
class ManifestBackend {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  ManifestBackend() {
    m_server.server().Get("/kveld/api/manifest", [this](const httplib::Request& req, httplib::Response& res) {
      const std::scoped_lock lock(m_mutex);
      m_seen.push_back({req.get_header_value("If-None-Match"), req.target});
      const Reply reply = m_script.empty() ? Reply{500, "{}"} : m_script.front();
      if (!m_script.empty()) m_script.erase(m_script.begin());
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
  }
  void script(std::vector<Reply> replies) {
    const std::scoped_lock lock(m_mutex);
    m_script = std::move(replies);
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    const std::scoped_lock lock(m_mutex);
    return m_seen;
  }
  [[nodiscard]] std::string base() const { return m_server.url("/kveld"); }

 private:
  test::FakeHttpServer m_server;
  std::mutex m_mutex;
  std::vector<Reply> m_script;
  std::vector<std::pair<std::string, std::string>> m_seen;  // If-None-Match, target
};

class ManifestFetching : public Plan {
 protected:
  ManifestFetching() : http(make_http_client(HttpClientConfig{.user_agent = "test", .redirect_guard = {}, .ca_file = {}})) {}
  std::expected<ordered_json, ManifestError> fetch(std::optional<std::string> server = {}, std::optional<std::string> runtime = {}) {
    std::string query = server ? "?server=" + *server : "";
    if (runtime) query += (query.empty() ? "?" : "&") + std::string("runtime=") + *runtime;
    return fetch_install_plan(ManifestFetch{.http = *http, .base_url = backend.base(), .query = query,
                                            .selected_server = server, .runtime = runtime, .data_dir = dir.path(),
                                            .timeout = std::chrono::seconds(5), .stop = {}},
                              context(*table));
  }
  ManifestBackend backend;
  std::unique_ptr<HttpClient> http;
};

TEST_F(ManifestFetching, TheCacheAnswersA304AndADamagedCacheIsFetchedAgain) {
  const std::string body = R"({"version":"1.0","mods":[{"name":"A"}]})";
  const std::string quoted = "\"" + sha256_hex(body) + "\"";
  backend.script({{200, body}, {304, ""}, {304, ""}, {200, body}});
  EXPECT_EQ(fetch().value()["version"], "1.0");
  EXPECT_EQ(test::read_file(dir / "manifest-cache.json"), body) << "the body exactly as received";
  EXPECT_EQ(fetch().value()["mods"][0]["name"], "A") << "the 304 takes the cached body";

  test::write_file(dir / "manifest-cache.json", "{broken");
  EXPECT_EQ(fetch().value()["version"], "1.0");
  EXPECT_EQ(test::read_file(dir / "manifest-cache.json"), body) << "the second answer replaced the damaged cache";
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "");
  EXPECT_EQ(seen[1].first, quoted);
  EXPECT_EQ(seen[2].first, "\"" + sha256_hex("{broken") + "\"");
  EXPECT_EQ(seen[3].first, "") << "asked again without the validator";
}

TEST_F(ManifestFetching, EachServerAndRuntimeHasItsOwnCacheFile) {
  EXPECT_EQ(manifest_cache_name(std::nullopt, false), "manifest-cache.json");
  EXPECT_EQ(manifest_cache_name(std::string("eu #1"), false), "manifest-cache-eu1.json");
  EXPECT_EQ(manifest_cache_name(std::string("eu #1"), true), "manifest-cache-eu1-steam-1.7.104.json");
  EXPECT_EQ(manifest_cache_name(std::nullopt, true), "manifest-cache-steam-1.7.104.json");

  backend.script({{200, R"({"version":"main"})"}, {200, R"({"version":"test","runtime":"steam-1.7.104"})"}});
  ASSERT_TRUE(fetch().has_value());
  ASSERT_TRUE(fetch(std::string("test"), std::string(kSteamRuntime)).has_value());
  EXPECT_EQ(backend.seen()[1].first, "") << "the other server's cache is not offered";
  EXPECT_EQ(backend.seen()[1].second, "/kveld/api/manifest?server=test&runtime=steam-1.7.104");
  EXPECT_EQ(test::read_file(dir / "manifest-cache-test-steam-1.7.104.json"), R"({"version":"test","runtime":"steam-1.7.104"})");
  EXPECT_EQ(test::read_file(dir / "manifest-cache.json"), R"({"version":"main"})");
}

TEST_F(ManifestFetching, ServerRefusalsBecomeTheInstallsTexts) {
  struct Case {
    ManifestBackend::Reply reply;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{409, R"({"error":"runtimeUnavailable"})"}, "Serwer nie opublikował jeszcze klienta dla Skyrim Steam 1.7.104."},
      {{404, "not here"},
       "Serwer nie opublikował manifestu modów. Administrator musi uruchomić npm run compile-manifest w folderze API."},
      {{404, R"({"error":"Brak manifestu dla tego serwera."})"}, "Brak manifestu dla tego serwera."},
      {{500, "oops"}, "Nie udało się pobrać manifestu instalacji: HTTP 500 z "},
      {{200, "{not json"}, "Nie udało się pobrać manifestu instalacji: Nieprawidłowy JSON z "},
      {{200, std::string(100, '[') + std::string(100, ']')}, "Nieprawidłowy JSON z "},
      {{200, R"({"runtime":"steam-1.7.104","mods":[{"name":".."}]})"},
       "Nie udało się pobrać manifestu instalacji: Nieprawidłowy manifest: "},
  };
  const auto cache = dir / "manifest-cache-steam-1.7.104.json";
  for (const auto& c : cases) {
    backend.script({c.reply});
    const auto plan = fetch(std::nullopt, std::string(kSteamRuntime));
    ASSERT_FALSE(plan.has_value()) << c.reply.body;
    EXPECT_THAT(manifest_failure_text(plan.error()), HasSubstr(c.text)) << c.reply.body;
    EXPECT_EQ(std::filesystem::exists(cache), c.reply.body.starts_with(R"({"runtime")")) << "only a body that is JSON is kept";
  }
}

}  // namespace
}  // namespace morvik
