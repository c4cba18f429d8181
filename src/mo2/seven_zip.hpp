#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class Environment;

// One entry of an archive as 7-Zip's technical listing ("l -slt") shows it.
struct ArchiveEntry {
  std::string path;  // "/"-separated
  std::uint64_t size = 0;
  bool directory = false;
  bool link = false;  // a symbolic or hard link
};

// The entries of a technical listing: the blocks after the first line of ten or more "-", one per
// entry, split at blank lines (LF or CR LF). A block without `Path` is skipped; a missing or
// invalid size is 0.
[[nodiscard]] std::vector<ArchiveEntry> listing_entries(std::string_view listing);

// Refuses an archive that could write outside its destination: an absolute path, a drive, a ".."
// segment, or a link entry. The error names the archive and the entry.
[[nodiscard]] std::expected<void, std::string> check_archive_entries(const std::vector<ArchiveEntry>& entries,
                                                                     std::string_view archive_name);

// The 7-Zip program: 7zz (7z.exe on Windows) in the launcher's resource folder, else on PATH;
// nothing when neither.
[[nodiscard]] std::optional<std::filesystem::path> find_seven_zip(const std::optional<std::filesystem::path>& resource_dir,
                                                                  const Environment& env);

// What the player reads when find_seven_zip found nothing, with the advice that fits this system.
[[nodiscard]] std::string seven_zip_missing();

// How one 7-Zip run is bounded. The idle deadline restarts with every output (progress counts), so
// a large archive on a slow disk runs as long as it progresses; the overall cap only stops a run
// that never ends.
class ArchiveListingCache;

struct SevenZip {
  std::filesystem::path program;
  ArchiveListingCache* listings = nullptr;  // listings already made of unchanged archives are reused
  std::stop_token stop{};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  std::chrono::milliseconds overall_timeout{std::chrono::hours(6)};
  std::chrono::milliseconds listing_timeout{std::chrono::seconds(60)};
};

// The listing text of an archive ("l", with "-slt" when `technical`); the error says why not.
[[nodiscard]] std::expected<std::string, std::string> list_archive(const SevenZip& seven_zip,
                                                                   const std::filesystem::path& archive, bool technical);

// Unpacks `archive` into `destination` after its listing passed `check_archive_entries`. Each new
// percentage goes to `on_percent`. The error is the text the player sees.
[[nodiscard]] std::expected<void, std::string> extract_archive(const SevenZip& seven_zip,
                                                               const std::filesystem::path& archive,
                                                               const std::filesystem::path& destination,
                                                               const std::function<void(unsigned percent)>& on_percent);

// Finds the last "{digits}%" in output that arrives in pieces (a number may be split across two).
class PercentReader {
 public:
  // The last complete percentage in `chunk`, if any.
  std::optional<unsigned> feed(std::string_view chunk);

 private:
  std::string m_digits;  // digits at the end of the previous chunk
};

// Listings of archives, kept while an archive's size and last-write time stay the same.
class ArchiveListingCache {
 public:
  [[nodiscard]] std::expected<std::string, std::string> listing(const SevenZip& seven_zip,
                                                                const std::filesystem::path& archive, bool technical);

 private:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written;
    std::string text;
  };
  std::mutex m_mutex;  // held only to look up or store, never while 7-Zip runs
  std::map<std::pair<std::string, bool>, Entry> m_entries;
};

}  // namespace morvik
