#include "game/game_location.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "app/app_state.hpp"
#include "common/path_text.hpp"
#include "platform/registry.hpp"
#include "platform/system_folders.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/exe_version.hpp"

namespace morvik {
namespace {

struct RegistryValue {
  std::string_view key;
  std::string_view value;
};

constexpr std::array<RegistryValue, 4> kInstallValues = {{
    {"SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1801825368", "path"},
    {"SOFTWARE\\WOW6432Node\\GOG.com\\Games\\1711230643", "path"},
    {"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 489830", "InstallLocation"},
    {"SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition", "installed path"},
}};

constexpr std::array<std::string_view, 2> kGogGameKeys = {"SOFTWARE\\WOW6432Node\\GOG.com\\Games",
                                                          "SOFTWARE\\GOG.com\\Games"};

constexpr std::string_view kNotAGameFolder = "This folder is not a valid Skyrim install: SkyrimSE.exe was not found.";
constexpr std::string_view kNoClientFor17104 =
    "Wybrany serwer jeszcze nie udostępnia klienta Kveld dla Skyrim Steam 1.7.104.";
constexpr std::string_view kWrong17104Exe =
    "Plik SkyrimSE.exe nie odpowiada wersji Steam 1.7.104 udostępnionej dla Kveld. Sprawdź spójność plików w Steam.";
constexpr std::string_view kWrongVersion = "Skyrim Version is not Correct. Please update/downgrade.";
constexpr std::string_view kUnknownVersion = "Unknown versions of the game are not supported.";

// A registry text without its trailing NULs and surrounding white space.
std::string registry_text(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(trim_blanks(text));
}

void add_registry_candidate(const Registry& registry, std::string_view key, std::string_view value,
                            std::vector<std::filesystem::path>& out) {
  if (auto text = registry.machine_string(key, value)) out.emplace_back(registry_text(std::move(*text)));
}

bool is_gog_name(const std::string& n) {
  return n == "galaxy64.dll" || (n.size() >= 8 && n.starts_with("goggame-") &&
                                 (n.ends_with(".info") || n.ends_with(".dll") || n.ends_with(".hashdb")));
}

std::expected<void, std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

bool has_game_exe(const std::filesystem::path& dir) {
  std::error_code ec;  // unreadable metadata counts as absent
  // A regular file (through links): a FIFO or a device named SkyrimSE.exe would hang every read.
  return !dir.empty() && std::filesystem::is_regular_file(dir / kGameExe, ec);
}

std::string detect_game_store(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(ascii_lower(path_to_utf8(it->path().filename())));
  }
  if (ec) return "Unknown";
  const auto any = [&](auto&& rule) { return std::ranges::any_of(names, rule); };
  if (any(is_gog_name)) return "GOG";
  if (any([](const std::string& n) { return n == "eossdk-win64-shipping.dll"; })) return "Epic Games";
  if (any([](const std::string& n) { return n.starts_with("gaming.desktop") || n.starts_with("appxmanifest"); })) {
    return "Game Pass";
  }
  if (any([](const std::string& n) { return n == "steam_api64.dll"; })) return "Steam";
  return "Unknown";
}

std::vector<std::filesystem::path> game_dir_candidates(const Registry& registry, const SystemFolders& folders) {
  std::vector<std::filesystem::path> candidates;
  for (const auto& [key, value] : kInstallValues) add_registry_candidate(registry, key, value, candidates);
  // Every GOG game: the SkyrimSE.exe test weeds out the others.
  for (const auto games : kGogGameKeys) {
    for (const auto& subkey : registry.machine_subkeys(games)) {
      add_registry_candidate(registry, std::string(games) + "\\" + subkey, "path", candidates);
    }
  }
  for (auto& guess : folders.steam_library_guesses()) candidates.push_back(std::move(guess));
  return candidates;
}

std::optional<std::filesystem::path> detect_game_dir(const Registry& registry, const SystemFolders& folders) {
  for (auto& candidate : game_dir_candidates(registry, folders)) {
    if (has_game_exe(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> detect_runtime(const std::filesystem::path& game_dir) {
  if (exe_file_version(game_dir / kGameExe) == "1.7.104.0" && detect_game_store(game_dir) == "Steam") {
    return std::string(kSteam17104Runtime);
  }
  return std::nullopt;
}

ClientOffered client_offered_in(const nlohmann::json& reply, std::string_view runtime) {
  if (!reply.is_object()) return ClientOffered::no;
  const auto offered_runtime = reply.find("runtime");
  const auto client = reply.find("client");
  const bool offered = offered_runtime != reply.end() && offered_runtime->is_string() && *offered_runtime == runtime &&
                       client != reply.end() && client->is_string() && !client->get_ref<const std::string&>().empty();
  return offered ? ClientOffered::yes : ClientOffered::no;
}

std::expected<void, std::string> check_game_dir(const std::filesystem::path& dir, ClientOffered offered,
                                                GameExeDigests& digests, FileDigestCache& file_digests) {
  if (!has_game_exe(dir)) return fail(kNotAGameFolder);
  const auto exe = dir / kGameExe;
  const std::string store = detect_game_store(dir);
  const auto version = exe_file_version(exe);

  if (store == "Steam" && version == "1.7.104.0") {
    if (offered == ClientOffered::no) return fail(kNoClientFor17104);
    if (!same_digest(file_digests.digest(exe), digests.steam_1_7_104())) return fail(kWrong17104Exe);
    return {};
  }
  if (store != "Steam" && store != "GOG") return std::unexpected(store + " versions of the game are not supported.");

  // The 1.6 builds: Steam 1.6.1170.0, GOG 1.6.1170.0 or 1.6.1179.0. An unreadable version leaves
  // the decision to the digest.
  if (version && *version != "1.6.1170.0" && !(*version == "1.6.1179.0" && store == "GOG")) {
    return fail(kWrongVersion);
  }
  const std::string digest = file_digests.digest(exe);
  const auto accepted = digests.accepted();
  if (!digest.empty() && std::ranges::any_of(accepted, [&](const std::string& a) { return same_digest(a, digest); })) {
    return {};
  }
  return fail(kUnknownVersion);
}

}  // namespace morvik
