#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class App;
class Environment;

// Where mod archives may turn up: MO2's downloads folder, the launcher's older folders, Vortex's,
// the player's Downloads, and the folders the player named.
struct WatchedFolderInputs {
  std::filesystem::path base;          // the installation base folder
  std::filesystem::path default_base;  // the default base folder (C:\MorvikRP, ~/MorvikRP)
  const Environment& env;
  std::string archives_path;                              // the archivesPath setting
  std::optional<std::filesystem::path> desktop_downloads;  // the desktop's Downloads, when it names one
};

// The watched folders in their order of search, duplicates (letter case ignored) dropped.
[[nodiscard]] std::vector<std::filesystem::path> watched_folders(const WatchedFolderInputs& inputs);
[[nodiscard]] std::vector<std::filesystem::path> watched_folders(App& app);

// {base}/downloads: MO2's downloads folder, where the launcher's own downloads go too.
[[nodiscard]] std::filesystem::path downloads_dir(App& app);

// The launcher's own downloads in MO2's downloads folder, by file name, kept in
// "{downloads}/.morvik-downloads.json": each is noted before its bytes come, so a download a killed
// run left behind is still known as the launcher's. Everything else in the folder is the player's.
void note_own_download(App& app, const std::string& name);

// Removes the launcher's own downloads, with MO2's notes on them, once the mods are in place: every
// finished one, and the partial ("….unfinished") ones of archives not in `still_wanted` (file
// names). The player's files are never touched. Best effort: a file that stays is found again by
// its digest and removed after the next install.
void remove_own_downloads(App& app, const std::set<std::string>& still_wanted);

// A .zip, .7z or .rar file name (letter case ignored).
[[nodiscard]] bool is_candidate_archive(std::string_view file_name);

// The Nexus file id that an MO2 .meta text names on its first "fileID=" line.
[[nodiscard]] std::optional<std::int64_t> meta_file_id(std::string_view meta_text);

// A case-insensitive pattern for the names Nexus gives a mod's downloads: the mod id between
// non-digits, or the display name's words of four letters or more in their order.
[[nodiscard]] std::string file_name_pattern(std::int64_t mod_id, std::string_view display_name);

// One file the launcher downloads into MO2's downloads folder.
struct DownloadTarget {
  std::string name;   // a bare file name
  std::string url;
  std::string label;  // what the progress lines say
  // When known, the bytes are checked while they arrive, a broken transfer is continued from its
  // partial file, and a file already there under this name is used only when it matches.
  std::optional<std::string> sha256{};
  // The size its publisher declared: the download is never longer, and starts only when it fits.
  std::optional<std::uint64_t> size{};
};

// The longest download of a file whose size nobody declared (a mod archive from a page): larger
// than any mod archive published, small enough that an endless answer cannot fill the disk.
inline constexpr std::uint64_t kUndeclaredDownloadLimit = 32ull << 30;

// Progress lines for the player.
using ProgressText = std::function<void(const std::string&)>;

// Downloads into "{name}.unfinished" and renames it once complete; one more attempt after 3 s
// when the first fails. A file already there is used as it is, unless a known digest shows it is
// another file: that one is set aside (renamed, never deleted) and the archive fetched again.
[[nodiscard]] std::expected<std::filesystem::path, std::string> download_to_downloads(App& app,
                                                                                      const DownloadTarget& target,
                                                                                      const ProgressText& progress,
                                                                                      std::stop_token stop);

// Lists a downloaded archive into the launcher's listing cache (best effort), so that its later
// extraction, which checks the listing first, runs only 7-Zip's extraction.
void list_ahead(App& app, const std::filesystem::path& archive, std::stop_token stop);

// An archive the install plan wants.
struct WantedArchive {
  std::string name;
  std::string sha256;  // lower-case hex; a file is only ever accepted by it
  std::optional<std::uint64_t> size{};
  std::optional<std::int64_t> nexus_file_id{};
};

// A file on disk that is the archive: first what MO2 downloaded under that Nexus file id, then
// any candidate in the watched folders of the right size and digest.
[[nodiscard]] std::optional<std::filesystem::path> locate_archive(App& app, const WantedArchive& archive,
                                                                  std::span<const std::filesystem::path> watched);
[[nodiscard]] std::optional<std::filesystem::path> locate_archive(App& app, const WantedArchive& archive);

// What the wait looks for, for one archive still missing.
struct WaitEntry {
  std::string name;  // for texts and the log
  std::optional<std::uint64_t> size{};
  std::optional<std::string> sha256{};
  std::optional<std::string> name_pattern{};  // see file_name_pattern
  // Matched against the archive's content listing; consulted only without a digest.
  std::vector<std::string> content_patterns{};
};

inline constexpr std::string_view kWaitCancelled = "Cancelled";

// Watches the folders every 5 s until each entry has a file, the player cancels, or nothing new
// turned up for 15 minutes (45 minutes in all). A file is looked at only once its size held
// still between two passes. The paths are in the entries' order; the error is the player's text.
// `on_found` hears each entry's file (by the entry's index) as soon as it is matched.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> wait_for_downloads(
    App& app, const std::vector<WaitEntry>& entries, std::stop_token cancel,
    const std::function<void(std::size_t, const std::filesystem::path&)>& on_found = {});

}  // namespace morvik
