#include "install/manifest.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "api/server_api.hpp"
#include "app/app_state.hpp"
#include "app/log.hpp"
#include "common/json_text.hpp"
#include "common/random.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "install/mesh_table.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/files.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kNotSteamRelease = "Manifest nie jest wydaniem klienta dla Skyrim Steam 1.7.104.";
constexpr std::string_view kMeshFixesUnsupported =
    "Wersja launchera nie obsługuje poprawek modeli wymaganych przez ten klient gry.";

// A value of the manifest as a value of the plan (the plan keeps its members in order). Strings
// and numbers, nearly everything copied, take the direct way.
OrderedJson copy_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return nullptr;
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::boolean: return value.get<bool>();
    default: return OrderedJson(value);
  }
}

// A member moved out of the manifest into the plan (the manifest is not read again).
OrderedJson take(Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end()) return nullptr;
  if (it->is_string()) return std::move(it->get_ref<std::string&>());
  return copy_value(*it);
}

std::string_view text_view(const Json& object, std::string_view name) {
  const Json& value = json_member(object, name);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// "{folder}/{name}", or the name alone without a folder.
std::string joined(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  if (!folder.empty()) {
    out += folder;
    out += '/';
  }
  out += name;
  return out;
}

std::string text_member(const Json& object, std::string_view name) {
  const Json& value = json_member(object, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// An object built member by member in the given order, without the duplicate-key search of
// insertion (the names are distinct) and with one allocation for the member list.
template <std::size_t N>
OrderedJson object_of(std::pair<const char*, OrderedJson> (&&members)[N]) {
  OrderedJson object(OrderedJson::value_t::object);
  auto& list = object.get_ref<OrderedJson::object_t&>();
  list.reserve(N);
  for (auto& [name, value] : members) list.emplace_back(name, std::move(value));
  return object;
}

bool is_digest(const Json& value) { return value.is_string() && is_sha256_hex(value.get_ref<const std::string&>()); }

// Outside text inside a message: no control characters, and not endless.
std::string shown(std::string_view text) {
  constexpr std::size_t kLongest = 160;
  std::string out = printable(text.substr(0, kLongest));
  if (text.size() > kLongest) out += "…";
  return out;
}

std::string invalid(const std::string& what) { return "Nieprawidłowy manifest: " + what; }

// A name that becomes one folder or file name: a single safe path segment.
// A download page the player may be sent to: https on the Nexus Mods or GitHub site, nothing else
// in the authority.
bool is_download_page(const std::string& page) {
  const auto parts = parse_url(page);
  if (!parts || parts->scheme != "https" || parts->explicit_port || parts->user_info) return false;
  return parts->host == "nexusmods.com" || parts->host == "www.nexusmods.com" || parts->host == "github.com";
}

std::vector<std::string> text_lines(const Json& value) {
  std::vector<std::string> lines;
  if (!value.is_string()) return lines;
  const std::string_view text = value.get_ref<const std::string&>();
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_blanks(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> mod_order(const Json& modlist) {
  std::vector<std::string> order;
  for (const auto& line : text_lines(modlist)) {
    const bool enabled = line.front() == '+';
    const bool separator = line.front() == '-' && line.ends_with("_separator");
    if (!enabled && !separator) continue;
    const auto first = line.find_first_not_of(" \t", 1);
    if (first != std::string::npos) order.push_back(line.substr(first));
  }
  return order;
}

// Where a plain file entry of a mod goes and comes from.
struct PlainFile {
  std::string to;       // the path in the mod folder
  std::string archive;  // the key of the archive that holds it
  std::string inside;   // the path inside the unpacked archive
};

PlainFile plain_file_paths(const Json& element) {
  // Read in place: a pack has a hundred thousand of these, so nothing is copied that the plan
  // does not keep.
  const std::string_view file = text_view(element, "file");
  const std::string_view from = text_view(element, "from");
  const auto slash = from.find('/');
  const std::string_view key = from.substr(0, slash);
  const std::string_view inner = slash == std::string_view::npos ? std::string_view() : from.substr(slash + 1);
  std::string_view folder = text_view(element, "to");
  if (folder == "root") {
    folder = {};
  } else if (folder.starts_with("root/")) {
    folder.remove_prefix(5);
  }
  const Json& name = json_member(element, "name");
  const std::string_view source_name = name.is_string() ? std::string_view(name.get_ref<const std::string&>()) : file;
  return PlainFile{.to = joined(folder, file), .archive = std::string(key), .inside = joined(inner, source_name)};
}

OrderedJson plan_file_object(PlainFile&& paths, Json& element) {
  return object_of({{"to", std::move(paths.to)},
                    {"archive", std::move(paths.archive)},
                    {"from", std::move(paths.inside)},
                    {"sha256", take(element, "sha256")},
                    {"size", take(element, "size")}});
}

// A manifest read with its mods' file entries already turned into plan files as the parser met
// them: each such entry stands in the tree as a binary value (which JSON text can never hold)
// whose subtype is its index in `files`. Entries that cannot be plan files stay as they were, for
// the plan's walk to refuse with the mod's name.
struct ParsedManifest {
  Json tree;
  std::vector<OrderedJson> files;
};

// Turns file lists into plan files, sharing one list of plan archives across the manifest.
class Normalizer {
 public:
  Normalizer(const PlanContext& context, std::vector<OrderedJson>& converted)
      : m_context(context), m_converted(converted) {}

  std::expected<OrderedJson, std::string> files(Json& list, const Json& default_mod_id, const std::string& where) {
    OrderedJson out = OrderedJson::array();
    if (!list.is_array()) return out;
    for (auto& element : list) {
      if (element.is_binary()) {
        const auto index = element.get_binary().subtype();
        if (index >= m_converted.size()) return std::unexpected(invalid("uszkodzona lista plików w „" + shown(where) + "”."));
        OrderedJson& file = m_converted[index];
        note_reference(file["archive"].get_ref<const std::string&>(), file["to"].get_ref<const std::string&>(), where);
        out.push_back(std::move(file));
        continue;
      }
      if (json_member(element, "archive").is_string()) {
        if (auto declared = declare(element, default_mod_id, where); !declared) return std::unexpected(declared.error());
        continue;
      }
      auto file = plan_file(element, where);
      if (!file) return std::unexpected(file.error());
      out.push_back(std::move(*file));
    }
    return out;
  }

  // Every file names an archive that some list declares (declarations may come later than their
  // use, since archives are shared across mods).
  std::expected<void, std::string> check_references() const {
    for (const auto& [key, use] : m_references) {
      if (!m_ids.contains(key)) {
        return std::unexpected(invalid("plik „" + shown(use.first) + "” w „" + shown(use.second) +
                                       "” odwołuje się do archiwum „" + shown(key) + "”, którego manifest nie deklaruje."));
      }
    }
    return {};
  }

  OrderedJson take_archives() { return std::move(m_archives); }

 private:
  std::expected<void, std::string> declare(const Json& element, const Json& default_mod_id, const std::string& where) {
    const std::string id = text_member(element, "key");
    if (m_ids.contains(id)) return {};  // the first declaration of a key wins
    const std::string name = json_member(element, "archive").get<std::string>();
    const auto refuse = [&](const std::string& why) {
      return std::unexpected(invalid("archiwum „" + shown(id.empty() ? name : id) + "” w „" + shown(where) + "”: " + why));
    };
    if (!is_bare_name(id)) return refuse("niedozwolony klucz archiwum.");
    if (!is_bare_name(name)) return refuse("niedozwolona nazwa pliku „" + shown(name) + "”.");
    if (!is_digest(json_member(element, "sha256"))) return refuse("brak sumy SHA-256 (64 małe cyfry szesnastkowe).");

    OrderedJson source;
    const Json& url = json_member(element, "url");
    const Json& file_id = json_member(element, "fileId");
    const Json& page = json_member(element, "downloadPage");
    if (url.is_string()) {
      if (auto allowed = check_download_url(url.get<std::string>(), m_context.archive_loopback); !allowed) {
        return refuse(allowed.error());
      }
      source = OrderedJson{{"type", "url"}, {"url", url.get<std::string>()}};
    } else if (file_id.is_number_integer() &&
               !(file_id.is_number_unsigned() && file_id.get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
      const Json& own = json_member(element, "modId");
      source = OrderedJson{{"type", "nexus"}, {"modId", copy_value(own.is_null() ? default_mod_id : own)},
                           {"fileId", file_id.get<std::int64_t>()}};
    } else if (page.is_string() && is_download_page(page.get<std::string>())) {
      source = OrderedJson{{"type", "manual"},
                           {"name", name},
                           {"page", page.get<std::string>()},
                           {"modId", copy_value(json_member(element, "modId"))},
                           {"nexusMd5", copy_value(json_member(element, "nexusMd5"))}};
    } else {
      source = OrderedJson{{"type", "manual"}, {"name", name}};
    }
    m_ids.insert(id);
    m_archives.push_back(OrderedJson{{"id", id},
                                     {"name", name},
                                     {"hash", copy_value(json_member(element, "sha256"))},
                                     {"size", copy_value(json_member(element, "size"))},
                                     {"source", std::move(source)}});
    return {};
  }

  std::expected<OrderedJson, std::string> plan_file(Json& element, const std::string& where) {
    PlainFile paths = plain_file_paths(element);
    if (!check_safe_relative(paths.to)) {
      return std::unexpected(invalid("niedozwolona ścieżka pliku „" + shown(paths.to) + "” w „" + shown(where) + "”."));
    }
    if (!check_safe_relative(paths.inside)) {
      return std::unexpected(invalid("niedozwolona ścieżka w archiwum „" + shown(text_view(element, "from")) +
                                     "” dla pliku „" + shown(paths.to) + "” w „" + shown(where) + "”."));
    }
    note_reference(paths.archive, paths.to, where);
    return plan_file_object(std::move(paths), element);
  }

  // The first use of an archive key that no list has declared yet, for check_references.
  void note_reference(const std::string& archive, const std::string& to, const std::string& where) {
    if (!m_ids.contains(archive) && !m_references.contains(archive)) {
      m_references.emplace(archive, std::make_pair(to, where));
    }
  }

  const PlanContext& m_context;
  std::vector<OrderedJson>& m_converted;
  OrderedJson m_archives = OrderedJson::array();
  std::unordered_set<std::string> m_ids;
  std::map<std::string, std::pair<std::string, std::string>> m_references;  // key → (file, where) of its first use
};

std::string root_hash(const OrderedJson& root) {
  std::string text;
  bool first = true;
  for (const auto& file : root) {
    if (!std::exchange(first, false)) text += '\n';
    const auto& to = file["to"];
    const auto& digest = file["sha256"];
    text += to.is_string() ? to.get<std::string>() : std::string();
    text += ':';
    text += digest.is_string() ? digest.get<std::string>() : std::string();
  }
  return sha256_hex(text);
}

OrderedJson mesh_patch_mod(const MeshTable& table) {
  OrderedJson files = OrderedJson::array();
  std::uint64_t size = 0;
  for (const auto& archive : table.archives) {
    for (const auto& model : archive.models) {
      size += model.size;
      files.push_back(OrderedJson{{"to", model.to}, {"size", model.size}, {"sha256", model.sha256}});
    }
  }
  return OrderedJson{{"name", kMeshPatchMod}, {"modId", 0},   {"version", nullptr}, {"hash", sha256_hex(table.text)},
                     {"size", size},          {"files", files}};
}

void apply_game_exes(const Json& manifest, const PlanContext& context) {
  const Json& listed = json_member(manifest, "gameExes");
  if (!listed.is_array()) return;
  std::vector<std::string> digests;
  for (const auto& item : listed) {
    if (!item.is_string()) continue;
    std::string digest = ascii_lower(item.get<std::string>());
    if (is_sha256_hex(digest)) digests.push_back(std::move(digest));  // anything else could never match
  }
  if (digests.empty()) {
    // An empty list would refuse every game: the built-in builds stay accepted.
    context.log.write("[install] the manifest lists no usable accepted game builds; keeping the built-in ones");
    return;
  }
  context.exe_digests.set_accepted(digests);
}

}  // namespace

std::string manifest_cache_name(const std::optional<std::string>& selected_server, bool runtime) {
  std::string name = "manifest-cache";
  if (selected_server) {
    name += '-';
    for (const char c : *selected_server) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') name += c;
    }
  }
  if (runtime) name += "-steam-1.7.104";
  return name + ".json";
}

namespace {

std::expected<OrderedJson, std::string> build_plan(ParsedManifest parsed, const std::optional<std::string>& runtime,
                                                   const PlanContext& context) {
  Json& manifest = parsed.tree;
  const Json& manifest_runtime = json_member(manifest, "runtime");
  const Json& mesh_fixes = json_member(manifest, "localMeshFixes");
  if (runtime) {
    if (!manifest_runtime.is_string() || manifest_runtime.get<std::string>() != *runtime ||
        !json_member(manifest, "diagnostic").is_null()) {
      return std::unexpected(std::string(kNotSteamRelease));
    }
    if (!mesh_fixes.is_null() && mesh_fixes != kMeshFixesSet) return std::unexpected(std::string(kMeshFixesUnsupported));
  }

  Normalizer normalizer(context, parsed.files);
  OrderedJson mods = OrderedJson::array();
  std::set<std::string> folders;  // mod folder names as Windows compares them
  Json none;  // stands for a missing list; never written, since only arrays are walked
  const auto list_of = [&none](Json& object, std::string_view name) -> Json& {
    if (!object.is_object()) return none;
    const auto it = object.find(name);
    return it == object.end() ? none : *it;
  };
  Json& manifest_mods = list_of(manifest, "mods");
  if (manifest_mods.is_array()) {
    std::size_t number = 0;
    for (auto& mod : manifest_mods) {
      ++number;
      const Json& name = json_member(mod, "name");
      const std::string text = name.is_string() ? name.get<std::string>() : std::string();
      if (!is_bare_name(text)) {
        return std::unexpected(invalid("mod nr " + std::to_string(number) + " ma niedozwoloną nazwę „" + shown(text) + "”."));
      }
      // Two names may make one folder ("A?" and "A"), and a folder may be one the launcher uses.
      const auto folder = mod_folder_name(text);
      if (folder && is_reserved_mod_folder(*folder)) {
        return std::unexpected(invalid("mod nr " + std::to_string(number) + " ma nazwę „" + shown(text) +
                                       "”, której launcher używa dla własnych folderów."));
      }
      if (!folders.insert(fold_case(folder ? *folder : text)).second) {
        return std::unexpected(invalid("dwa mody mają nazwę „" + shown(text) + "”."));
      }
      auto files = normalizer.files(list_of(mod, "files"), json_member(mod, "modId"), text);
      if (!files) return std::unexpected(files.error());
      mods.push_back(OrderedJson{{"name", copy_value(name)},
                                 {"modId", copy_value(json_member(mod, "modId"))},
                                 {"version", copy_value(json_member(mod, "version"))},
                                 {"hash", copy_value(json_member(mod, "hash"))},
                                 {"size", copy_value(json_member(mod, "size"))},
                                 {"files", std::move(*files)}});
    }
  }
  auto root = normalizer.files(list_of(manifest, "gameFiles"), Json(), "pliki gry");
  if (!root) return std::unexpected(root.error());
  if (auto checked = normalizer.check_references(); !checked) return std::unexpected(checked.error());

  std::vector<std::string> order = mod_order(json_member(manifest, "modlist"));
  bool mesh_mod = false;
  if (manifest_runtime == kSteamRuntime && mesh_fixes == kMeshFixesSet) {
    if (context.mesh_table.empty()) {
      if (!context.mesh_table.empty_reported.exchange(true)) {
        context.log.write("[install] the release needs model fixes, but this launcher's mesh patch table has no rows; "
                          "no mesh patch mod is added");
      }
    } else if (folders.contains(fold_case(kMeshPatchMod))) {
      return std::unexpected(invalid("dwa mody mają nazwę „" + std::string(kMeshPatchMod) + "”."));
    } else {
      auto at = mods.begin();
      while (at != mods.end() && (*at)["name"] != kClientFilesMod) ++at;
      if (at == mods.end()) at = mods.begin();
      mods.insert(at, mesh_patch_mod(context.mesh_table));
      auto in_order = std::find(order.begin(), order.end(), kClientFilesMod);
      if (in_order == order.end()) in_order = order.begin();
      order.insert(in_order, std::string(kMeshPatchMod));
      mesh_mod = true;
    }
  }

  // Built in one go (object_of sizes the member list first): a member list that grows copies its
  // members (the key is const, so they are never moved), and with them the whole list of mods.
  std::string hash = root_hash(*root);
  OrderedJson plan = object_of({{"version", copy_value(json_member(manifest, "version"))},
                                {"build", copy_value(json_member(manifest, "build"))},
                                {"mods", std::move(mods)},
                                {"archives", normalizer.take_archives()},
                                {"root", std::move(*root)},
                                {"rootHash", std::move(hash)},
                                {"order", order},
                                {"plugins", text_lines(json_member(manifest, "plugins"))},
                                {"creations", copy_value(json_member(manifest, "creations"))},
                                {"settings", copy_value(json_member(manifest, "settings"))},
                                {"initweaks", copy_value(json_member(manifest, "initweaks"))},
                                {"localMeshFixes", mesh_mod}});
  // Only a manifest that passed every check changes which game builds are accepted.
  if (!runtime) apply_game_exes(manifest, context);
  return plan;
}

// Builds the manifest's tree as nlohmann's own tree builder does (every event is handed to it) and
// turns each plain entry of root["mods"][i]["files"] into its plan file once the entry is
// complete. (The library's callback parser would do the same, but it searches the whole parent
// list after every object, which makes a long file list quadratic.)
class ManifestReader {
 public:
  explicit ManifestReader(ParsedManifest& out) : m_out(out), m_tree(out.tree) {}

  bool null() { return m_tree.null(); }
  bool boolean(bool value) { return m_tree.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return m_tree.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return m_tree.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) { return m_tree.number_float(value, text); }
  bool string(Json::string_t& value) { return m_tree.string(value); }
  bool binary(Json::binary_t& value) { return m_tree.binary(value); }
  bool start_object(std::size_t size) {
    opened(Json::value_t::object);
    return m_tree.start_object(size);
  }
  bool key(Json::string_t& name) {
    if (m_depth == 1) m_in_mods = name == "mods";
    if (m_depth == 3) m_in_files = name == "files";
    return m_tree.key(name);
  }
  bool end_object() {
    const bool kept = m_tree.end_object();
    --m_depth;
    if (kept && m_depth == 4 && m_started[0] == Json::value_t::object && m_in_mods &&
        m_started[1] == Json::value_t::array && m_started[2] == Json::value_t::object && m_in_files &&
        m_started[3] == Json::value_t::array) {
      convert(m_out.tree["mods"].back()["files"].back());
    }
    return kept;
  }
  bool start_array(std::size_t size) {
    opened(Json::value_t::array);
    return m_tree.start_array(size);
  }
  bool end_array() {
    --m_depth;
    return m_tree.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return m_tree.parse_error(position, token, error);  // throws `error` as it is
  }

 private:
  void opened(Json::value_t kind) {
    if (m_depth < m_started.size()) m_started[m_depth] = kind;
    ++m_depth;
  }
  // An entry that cannot be a plan file stays as it is, for the plan's walk to refuse naming its mod.
  void convert(Json& entry) {
    if (json_member(entry, "archive").is_string()) return;
    PlainFile paths = plain_file_paths(entry);
    if (!check_safe_relative(paths.to) || !check_safe_relative(paths.inside)) return;
    m_out.files.push_back(plan_file_object(std::move(paths), entry));
    entry = Json::binary({}, static_cast<std::uint64_t>(m_out.files.size() - 1));
  }

  ParsedManifest& m_out;
  nlohmann::detail::json_sax_dom_parser<Json> m_tree;
  // The kind of container open at each depth, and whether the member last named in the root is
  // "mods" and in a mod "files": a file entry is an object at depth 4.
  std::array<Json::value_t, 5> m_started{};
  std::size_t m_depth = 0;
  bool m_in_mods = false;
  bool m_in_files = false;
};

// Parses a manifest text (refusing one nested too deep, as parse_json_bounded does). Each entry of
// a mod's file list that can be a plan file becomes one while the parser meets it, so the whole
// manifest is never held as a tree of a hundred thousand objects beside its plan.
std::expected<ParsedManifest, std::string> parse_manifest(std::string_view text) {
  if (json_nesting_depth(text) > kMaxJsonDepth) {
    return std::unexpected("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  ParsedManifest parsed;
  try {
    ManifestReader reader(parsed);
    Json::sax_parse(text, &reader);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return parsed;
}

}  // namespace

std::expected<OrderedJson, std::string> build_install_plan(Json manifest, const std::optional<std::string>& runtime,
                                                          const PlanContext& context) {
  return build_plan(ParsedManifest{.tree = std::move(manifest), .files = {}}, runtime, context);
}

std::expected<OrderedJson, std::string> build_install_plan_from_text(std::string_view text,
                                                                    const std::optional<std::string>& runtime,
                                                                    const PlanContext& context) {
  auto parsed = parse_manifest(text);
  if (!parsed) return std::unexpected("Nieprawidłowy JSON: " + parsed.error());
  return build_plan(std::move(*parsed), runtime, context);
}

namespace {

// The cached body, or nothing when there is none that can be used.
std::optional<std::string> read_cache(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxManifestBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

struct Reply {
  long status = 0;
  std::string body;
};

std::expected<Reply, ManifestError> get(const ManifestFetch& fetch, const std::string& url, HttpHeaders headers) {
  HttpRequest request{.method = "GET", .url = url, .headers = std::move(headers), .body = {}, .timeout = fetch.timeout,
                      .on_body = {}, .stop = fetch.stop};
  request.max_body_bytes = kMaxManifestBytes;
  auto response = fetch.http.perform(request);
  if (!response) {
    const bool body = response.error().stage == HttpFailure::Stage::body;
    return std::unexpected(ManifestError{.message = std::string(body ? "Pobieranie nie powiodło się: " : "Żądanie nie powiodło się: ") +
                                                    url + ": " + response.error().message});
  }
  return Reply{response->status, std::move(response->body)};
}

// A fresh body: its status checked and its JSON parsed.
std::expected<ParsedManifest, ManifestError> fresh_body(const Reply& reply, const std::string& url) {
  if (auto error = reply_status_error(reply.status, reply.body, url)) {
    return std::unexpected(ManifestError{.message = std::move(error->text),
                                         .server_code = std::move(error->server_code),
                                         .status = static_cast<std::uint16_t>(reply.status),
                                         .from_status = true});
  }
  auto parsed = parse_manifest(reply.body);
  if (!parsed) return std::unexpected(ManifestError{.message = "Nieprawidłowy JSON z " + url + ": " + parsed.error()});
  return std::move(*parsed);
}

}  // namespace

std::expected<OrderedJson, ManifestError> fetch_install_plan(const ManifestFetch& fetch, const PlanContext& context) {
  const std::string url = fetch.base_url + "/api/manifest" + fetch.query;
  const auto cache_file = fetch.data_dir / manifest_cache_name(fetch.selected_server, fetch.runtime.has_value());
  const auto cached = read_cache(cache_file);

  HttpHeaders headers;
  if (cached) headers.emplace_back("If-None-Match", "\"" + sha256_hex(*cached) + "\"");
  auto reply = get(fetch, url, std::move(headers));
  if (!reply) return std::unexpected(std::move(reply.error()));

  std::optional<ParsedManifest> manifest;
  if (reply->status == 304) {
    if (cached) {
      if (auto parsed = parse_manifest(*cached)) manifest = std::move(*parsed);
    }
    if (!manifest) {  // a 304 for a cache that is gone or damaged: ask again for the whole body
      context.log.write("[install] the cached manifest cannot be used; downloading it again");
      reply = get(fetch, url, {});
      if (!reply) return std::unexpected(std::move(reply.error()));
    }
  }
  if (!manifest) {
    auto parsed = fresh_body(*reply, url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    manifest = std::move(*parsed);
    // Best effort: without a cache the next install downloads the manifest again.
    std::error_code ignored;
    std::filesystem::create_directories(fetch.data_dir, ignored);
    auto temp = cache_file;
    temp += ".tmp-" + secure_random_hex(6).value_or("0");
    (void)write_file_atomic(cache_file, temp, reply->body, FileAccess::standard);
  }
  auto plan = build_plan(std::move(*manifest), fetch.runtime, context);
  if (!plan) return std::unexpected(ManifestError{.message = std::move(plan.error())});
  return std::move(*plan);
}

std::string manifest_failure_text(const ManifestError& error) {
  if (error.server_code == "runtimeUnavailable") return "Serwer nie opublikował jeszcze klienta dla Skyrim Steam 1.7.104.";
  if (error.from_status && error.status == 404) {
    return error.server_code ? shown(*error.server_code)
                             : "Serwer nie opublikował manifestu modów. Administrator musi uruchomić npm run "
                               "compile-manifest w folderze API.";
  }
  return "Nie udało się pobrać manifestu instalacji: " + error.message;
}

}  // namespace morvik
