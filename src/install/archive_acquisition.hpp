#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "install/run_context.hpp"
#include "install/staging.hpp"

namespace morvik {

class App;

inline constexpr std::string_view kArchivesDeferred =
    "Brakuje archiwów Nexus. Naciśnij AKTUALIZUJ, aby pobrać je ręcznie i dokończyć instalację.";
inline constexpr std::string_view kCheckCancelled = "Instalacja anulowana.";

// The staging context of a run on this computer: the instance's folders, 7-Zip, the progress
// lines and the process's staging numbers. Nothing when 7-Zip cannot be found (the error says so).
[[nodiscard]] std::expected<StageContext, std::string> stage_context(App& app, const RunContext& run);

// Where an archive the run needs comes from once it is not on disk: its own link, Nexus (for a
// premium player, by its file or its MD5), the player's own download, or nowhere (the manifest
// gives no source).
enum class ArchiveSource { download, nexus, player, none };
[[nodiscard]] ArchiveSource archive_source(const nlohmann::ordered_json& archive, bool premium);

// Whether the player may have fetched the archive by hand already, so it is looked for on disk
// before anything is downloaded: what a premium player would wait for, or any Nexus or page archive.
[[nodiscard]] bool player_may_have_it(const nlohmann::ordered_json& archive, bool premium);

// Whether an archive can be found on Nexus by its MD5: a 32-digit `nexusMd5`, a known size and a
// Nexus mod id.
[[nodiscard]] bool has_hash_lookup_key(const nlohmann::ordered_json& archive);

// The server's page listing the archives the player fetches by hand:
// "{base}/api/nexus-downloads{query}" with `need` ("{modId}-{fileId}" of the Nexus archives) and
// `archive` (the ids of those with a download page), each only when not empty.
[[nodiscard]] std::string download_list_url(const std::string& base, const std::string& query,
                                            const std::vector<const nlohmann::ordered_json*>& archives);

// Opens MO2's downloads folder and the server's list page for these archives (best effort).
void open_download_list(App& app, const RunContext& run, const std::vector<const nlohmann::ordered_json*>& archives);

// Downloads one archive from Nexus (premium), by the file the MD5 search names when it can, under
// "{stem}-{modId}-{fileId}.{ext}", checked by its digest. The error is the player's text;
// `mismatch` is set when the file arrived but is another one.
struct NexusFetchError {
  std::string text;
  bool mismatch = false;
};
[[nodiscard]] std::expected<std::filesystem::path, NexusFetchError> fetch_from_nexus(
    App& app, const nlohmann::ordered_json& archive, const std::string& token, std::int64_t mod_id,
    std::int64_t file_id, std::stop_token stop);

// Gets every archive the run still needs onto the disk (found, downloaded, or fetched by the
// player while the launcher waits) and installs each mod as soon as its archives are there. Gives
// true when a background run must wait for the player instead (nothing was waited for), or the
// run's error text. Mods that fail to install are in the run's failures.
[[nodiscard]] std::expected<bool, std::string> obtain_and_install(App& app, RunContext& run, const StageContext& stage);

// The pack's archives with a plain download link, fetched into the downloads folder while the
// first game copy is made, so that the install after it finds them there. One fetch at a time; an
// App service.
class ArchivePrefetch {
 public:
  // Starts fetching the archives of `plan` (of the server's plan for `runtime` when none is given)
  // on the worker pool, unless a fetch runs already. Archives already on disk are left alone.
  void start(App& app, std::optional<nlohmann::ordered_json> plan, std::optional<std::string> runtime);
  // Asks a running fetch to stop.
  void stop();
  // Waits for a running fetch to end; a stop requested meanwhile stops the fetch as well. Gives the
  // files it downloaded (each only once).
  [[nodiscard]] std::set<std::filesystem::path> finish(std::stop_token stop);

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_done;
  bool m_running = false;
  std::stop_source m_stop;
  std::set<std::filesystem::path> m_fetched;
};

}  // namespace morvik
