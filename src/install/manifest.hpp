#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace morvik {

class GameExeDigests;
class Log;
struct MeshTable;

inline constexpr std::string_view kClientFilesMod = "Morvik Kveld Client Files";
inline constexpr std::string_view kMeshPatchMod = "Morvik Kveld - Poprawki modeli";
inline constexpr std::string_view kSteamRuntime = "steam-1.7.104";
inline constexpr std::string_view kMeshFixesSet = "steam-17104-models-v2";
// The largest manifest taken from the server or the cache (a pack of 100 000 files is ~20 MB).
inline constexpr std::uint64_t kMaxManifestBytes = 64ull * 1024 * 1024;

// Why the plan could not be had.
struct ManifestError {
  std::string message;
  std::optional<std::string> server_code{};  // the `error` member of the server's JSON error reply
  std::uint16_t status = 0;                  // the HTTP status, 0 when there was none
  bool from_status = false;                  // the failure is the server's status
};

// What the plan is built with besides the manifest itself.
struct PlanContext {
  const MeshTable& mesh_table;
  LoopbackAccess archive_loopback = LoopbackAccess::refused;  // plain http to this computer (demo, tests)
  GameExeDigests& exe_digests;
  Log& log;
};

struct ManifestFetch {
  HttpClient& http;                               // the API client
  std::string base_url;                           // the server API base
  std::string query;                              // server selection and runtime, as `server_query` gives it
  std::optional<std::string> selected_server{};   // the server the query selects, if it selects one
  std::optional<std::string> runtime{};           // the runtime key of the game folder being installed
  std::filesystem::path data_dir;                 // where the manifest cache lives
  std::chrono::milliseconds timeout{120'000};
  std::stop_token stop{};
};

// "manifest-cache{suffix}.json": "-{server id}" (letters, digits, "_" and "-" only) when a server
// is selected, then "-steam-1.7.104" when a runtime key is asked for.
[[nodiscard]] std::string manifest_cache_name(const std::optional<std::string>& selected_server, bool runtime);

// Fetches "/api/manifest" (sending the cached body's digest as If-None-Match, so an unchanged
// manifest is not downloaded again) and turns it into the install plan.
[[nodiscard]] std::expected<nlohmann::ordered_json, ManifestError> fetch_install_plan(const ManifestFetch& fetch,
                                                                                      const PlanContext& context);

// Validates a manifest and normalizes it into the install plan. Without a runtime key, the
// manifest's `gameExes` become the accepted game builds. The error is the text the player sees.
// The manifest is taken by value: its texts move into the plan.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> build_install_plan(
    nlohmann::json manifest, const std::optional<std::string>& runtime, const PlanContext& context);

// The same from the manifest's text, read as fetch_install_plan reads it: each file entry of a mod
// becomes its plan file while the parser meets it, so the manifest is never held whole as a tree
// beside its plan. Text that is not JSON gives "Nieprawidłowy JSON: " and the parser's error.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> build_install_plan_from_text(
    std::string_view text, const std::optional<std::string>& runtime, const PlanContext& context);

// The install's failure text for a manifest error.
[[nodiscard]] std::string manifest_failure_text(const ManifestError& error);

}  // namespace morvik
