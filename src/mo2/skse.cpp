#include "mo2/skse.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "app/data_table.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/safe_path.hpp"
#include "common/shipped_table.hpp"
#include "common/text.hpp"
#include "game/exe_version.hpp"
#include "game/game_location.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {

// The shipped table's bytes (resources/skse/builds.json, embedded at build time).
extern const unsigned char kShippedSkseTable[];
extern const std::size_t kShippedSkseTable_size;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool is_digest(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A digest, or none when the table says it is not known (absent or null). Anything else is a
// fault of the table: a mistyped digest must never quietly turn a check into presence only.
std::expected<std::optional<std::string>, std::string> digest_of(const Json& row, const char* key) {
  const Json value = row.value(key, Json());
  if (value.is_null()) return std::optional<std::string>();
  if (!is_digest(value)) return std::unexpected(std::string("bad ") + key + " of " + row.value("archive", std::string("?")));
  return std::optional(ascii_lower(value.get<std::string>()));
}

// The SHA-256 of a file, "" when it cannot be read.
std::string file_digest(const fs::path& file) { return sha256_file(file).value_or(""); }

}  // namespace

std::expected<SkseTable, std::string> parse_skse_table(std::string_view json) {
  const Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.value("builds", Json()).is_array()) {
    return std::unexpected("the SKSE table is not an object with a builds array");
  }
  SkseTable table;
  for (const Json& row : doc["builds"]) {
    const auto text = [&](const char* key) { return row.is_object() && row.value(key, Json()).is_string(); };
    if (!text("store") || !text("version") || !text("archive") || !text("runtimeDll") || !row.value("size", Json()).is_number_unsigned()) {
      return std::unexpected("an SKSE build lacks its store, version, archive, size or runtime DLL");
    }
    SkseBuild build{.store = row["store"], .version = row["version"], .archive = row["archive"], .size = row["size"],
                    .runtime_dll = row["runtimeDll"]};
    // Names that become paths in the downloads and game folders: bare file names only.
    if (!is_bare_name(build.archive) || !is_bare_name(build.runtime_dll) || !is_skse_root_name(build.runtime_dll)) {
      return std::unexpected("bad SKSE file name " + printable(build.archive + " / " + build.runtime_dll));
    }
    const Json source = row.value("source", Json());
    build.from_nexus = source.is_object() && source.value("type", Json()) == "nexus";
    if (build.from_nexus) {
      if (!source.value("modId", Json()).is_number_unsigned() || !source.value("fileId", Json()).is_number_unsigned()) {
        return std::unexpected("the Nexus source of " + build.archive + " lacks its mod or file id");
      }
      build.nexus_mod = source["modId"];
      build.nexus_file = source["fileId"];
    }
    const auto archive = digest_of(row, "archiveSha256");
    const auto loader = digest_of(row, "loaderSha256");
    const auto runtime = digest_of(row, "runtimeDllSha256");
    for (const auto* digest : {&archive, &loader, &runtime}) {
      if (!*digest) return std::unexpected(digest->error());
    }
    build.archive_sha256 = *archive;
    build.loader_sha256 = *loader;
    build.runtime_dll_sha256 = *runtime;
    table.push_back(std::move(build));
  }
  return table;
}

const SkseTable& shipped_skse_table() {
  // An empty table knows no build; the rest of the launcher works without it.
  static const SkseTable table = parse_shipped_table<SkseTable>(
      embedded_text(kShippedSkseTable, kShippedSkseTable_size), parse_skse_table, BrokenShippedTable::empty,
      "shipped SKSE table");
  return table;
}

std::expected<SkseTable, std::string> skse_table(App& app) {
  return data_table<SkseTable>(app, "MORVIK_SKSE_TABLE", shipped_skse_table(), "SKSE table", "[mo2]", parse_skse_table);
}

bool is_skse_root_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower.starts_with("skse64_") && (lower.ends_with(".exe") || lower.ends_with(".dll"));
}

std::expected<SkseBuild, std::string> select_build(const fs::path& game, const SkseTable& table) {
  const auto exe = resolve_existing(game, kGameExe);
  const auto version = exe ? exe_file_version(*exe) : std::nullopt;
  if (!version) return std::unexpected("Nie udało się odczytać wersji SkyrimSE.exe.");
  const std::string store = detect_game_store(game);
  for (const SkseBuild& build : table) {
    if (build.store == store && build.version == *version) return build;
  }
  return std::unexpected("Launcher nie ma zgodnej wersji SKSE dla Skyrim " + store + " " + *version + ".");
}

std::optional<std::string> skse_check(const fs::path& game, const SkseTable& table) {
  const auto build = select_build(game, table);
  if (!build) return build.error();
  const std::pair<std::string_view, const std::optional<std::string>*> roots[] = {
      {kSkseLoader, &build->loader_sha256}, {build->runtime_dll, &build->runtime_dll_sha256}};
  for (const auto& [name, digest] : roots) {
    const auto file = resolve_existing(game, name);
    if (!file) return "Brakuje pliku SKSE " + std::string(name);
    if (*digest && ascii_lower(file_digest(*file)) != **digest) return "Niezgodny plik SKSE " + std::string(name);
  }
  std::error_code ec;
  for (fs::directory_iterator it(game, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    const std::string lower = ascii_lower(name);
    if (is_skse_root_name(name) && lower != kSkseLoader && lower != ascii_lower(build->runtime_dll)) {
      return "Nadmiarowy plik SKSE " + name;
    }
  }
  return std::nullopt;
}

}  // namespace morvik
