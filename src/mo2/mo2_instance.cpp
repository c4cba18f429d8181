#include "mo2/mo2_instance.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "api/server_api.hpp"
#include "app/log.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/game_folders.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

constexpr std::uint64_t kMaxMo2ArchiveBytes = 512ull << 20;  // as for the launcher's own update package

namespace fs = std::filesystem;

// The pinned release asset, as GitHub serves it (size and digest agree across public sources).
constexpr std::string_view kPinnedPath = "/ModOrganizer2/modorganizer/releases/download/v2.5.2/Mod.Organizer-2.5.2.7z";
constexpr std::string_view kPinnedSha256 = "e6376efd87fd5ddd95aee959405e8f067afa526ea6c2c0c5aa03c5108bf4a815";
constexpr std::uint64_t kPinnedSize = 149'660'212;

constexpr std::array<std::string_view, 10> kProtected = {"mods", "downloads", "profiles", "overwrite", "webcache",
                                                         "logs", ".x",        ".b",       ".skse",     "skyrim"};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::expected<fs::path, std::string> download_mo2(const Mo2Setup& setup) {
  const Mo2Archive source = mo2_archive(setup.env);
  if (!source.pinned) setup.log.write("[mo2] using a non-default MO2 archive: " + source.url);
  setup.progress("Pobieranie Mod Organizer 2…");
  std::error_code ec;
  fs::create_directories(setup.private_dir, ec);
  fs::permissions(setup.private_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path target = setup.private_dir / ("mo2-" + std::string(kMo2Version) + ".7z");
  fs::remove(target, ec);  // never reuse a file of an earlier run unchecked
  DownloadRequest request{.url = source.url,
                          .target = target,
                          .progress = [&setup](std::uint64_t done, std::optional<std::uint64_t> total) {
                            setup.progress(progress_line("Pobieranie MO2", done, total));
                          },
                          .timeout = setup.download_timeout,
                          .stop = setup.stop,
                          // Another release than the pinned one has no known size: never more than
                          // an MO2 release could be.
                          .max_bytes = source.size.value_or(kMaxMo2ArchiveBytes),
                          .expected_size = source.size,
                          .low_speed_window = setup.stall,
                          .loopback = setup.loopback,
                          .sha256 = source.sha256};
  // Checked before 7-Zip ever opens it: the digest while the bytes arrive (a mismatching file never
  // gets its name), the size once it is complete.
  const auto mismatch = [](std::string_view what) {
    return std::unexpected("Pobrane archiwum Mod Organizer 2 nie zgadza się z oczekiwanym (" + std::string(what) +
                           "). Plik usunięto; spróbuj ponownie.");
  };
  if (auto got = download(setup.http, request); !got) {
    if (got.error() == kDownloadDigestMismatch) return mismatch("suma SHA-256");
    return std::unexpected(got.error());
  }
  const auto size = file_size_or_none(target);
  if (!size || (source.size && *size != *source.size)) {
    fs::remove(target, ec);
    return mismatch("rozmiar");
  }
  return target;
}

std::expected<void, std::string> extract_mo2(const Mo2Setup& setup, const fs::path& archive) {
  setup.progress("Instalowanie MO2… 0%");
  std::error_code ec;
  fs::create_directories(setup.base, ec);
  if (ec) return std::unexpected(ec.message());
  auto unpacked = extract_archive(setup.seven_zip, archive, setup.base, [&setup](unsigned percent) {
    setup.progress("Instalowanie MO2… " + std::to_string(percent) + "%");
  });
  if (!unpacked) return unpacked;
  fs::remove(archive, ec);  // best effort: the private folder is the launcher's own
  if (!mo2_installed(setup.base)) return std::unexpected(std::string("Rozpakowano MO2, ale nie znaleziono ModOrganizer.exe."));
  write_stamp(setup.base);
  setup.log.write("[mo2] MO2 installed");
  return {};
}

}  // namespace

Mo2Archive mo2_archive(const Environment& env) {
  const auto url = env.get("MORVIK_MO2_ARCHIVE_URL");
  const auto digest = env.get("MORVIK_MO2_ARCHIVE_SHA256");
  if (url && !url->empty() && digest && digest->size() == 64) {
    return Mo2Archive{.url = *url, .sha256 = ascii_lower(*digest), .size = std::nullopt, .pinned = false};
  }
  return Mo2Archive{.url = "https://github.com" + std::string(kPinnedPath), .sha256 = std::string(kPinnedSha256),
                    .size = kPinnedSize, .pinned = true};
}

bool is_protected_name(std::string_view first_component) {
  const std::string lower = ascii_lower(first_component);
  return std::ranges::find(kProtected, lower) != kProtected.end();
}

Mo2Fingerprint binaries_fingerprint(const fs::path& base) {
  Mo2Fingerprint print;
  std::error_code ec;
  const auto count = [&print](const fs::directory_entry& entry) {
    std::error_code ignored;
    if (!entry.is_regular_file(ignored)) return;
    const std::string name = ascii_lower(path_to_utf8(entry.path().filename()));
    if (!name.ends_with(".exe") && !name.ends_with(".dll")) return;
    const auto size = entry.file_size(ignored);
    print.size += ignored ? 0 : size;
    ++print.count;
  };
  // The protected folders (mods above all, which can hold thousands of files) are skipped whole.
  for (fs::directory_iterator top(base, ec), end; !ec && top != end; top.increment(ec)) {
    if (is_protected_name(path_to_utf8(top->path().filename()))) continue;
    std::error_code ignored;
    if (top->is_directory(ignored) && !top->is_symlink(ignored)) {
      for (fs::recursive_directory_iterator it(top->path(), ignored), done; !ignored && it != done; it.increment(ignored)) {
        count(*it);
      }
    } else {
      count(*top);
    }
  }
  return print;
}

bool mo2_installed(const fs::path& base) {
  std::error_code ec;
  return fs::is_regular_file(base / "ModOrganizer.exe", ec);
}

void write_stamp(const fs::path& base) {
  const Mo2Fingerprint print = binaries_fingerprint(base);
  const nlohmann::ordered_json stamp{{"version", kMo2Version}, {"size", print.size}, {"count", print.count}};
  // Best effort: a missing stamp only means the next check trusts and stamps the instance again.
  (void)write_file_whole(base / kMo2Stamp, stamp.dump(), FileAccess::standard);
}

std::expected<void, std::string> ensure_mo2(const Mo2Setup& setup) {
  if (mo2_installed(setup.base)) {
    const auto stamp = parse_json_bounded(read_text(setup.base / kMo2Stamp));
    if (!stamp || !stamp->is_object()) {
      write_stamp(setup.base);  // an MO2 without a stamp is trusted as it is
      return {};
    }
    const auto version = stamp->find("version");
    if (version == stamp->end() || *version != kMo2Version) {
      setup.log.write("[mo2] MO2 version changed - reinstalling " + std::string(kMo2Version));
    } else {
      const Mo2Fingerprint print = binaries_fingerprint(setup.base);
      const auto size = stamp->find("size");
      const auto count = stamp->find("count");
      if (size != stamp->end() && count != stamp->end() && size->is_number_unsigned() && count->is_number_unsigned() &&
          size->get<std::uint64_t>() == print.size && count->get<std::uint64_t>() == print.count) {
        return {};
      }
      setup.log.write("[mo2] MO2 binaries do not match the stamp - repairing");
      setup.progress("Naprawianie Mod Organizer 2…");
    }
  }
  auto archive = download_mo2(setup);
  if (!archive) return std::unexpected(archive.error());
  return extract_mo2(setup, *archive);
}

std::expected<void, std::string> repair_mo2(const Mo2Setup& setup) {
  auto archive = download_mo2(setup);
  if (!archive) return std::unexpected(archive.error());
  std::error_code ec;
  // Deleting is done only in a folder the launcher made its instance: a base folder that points
  // somewhere else by mistake gets MO2 unpacked over it, never emptied.
  if (mo2_installed(setup.base) && fs::exists(setup.base / "portable.txt", ec) && is_instance_folder(setup.base)) {
    const auto listing = list_archive(setup.seven_zip, *archive, true);
    if (!listing) return std::unexpected(std::string("Could not read the downloaded MO2 archive."));
    const auto entries = listing_entries(*listing);
    if (auto safe = check_archive_entries(entries, path_to_utf8(archive->filename())); !safe) return std::unexpected(safe.error());
    std::set<std::string> owned;  // MO2's own top-level names, as the verified archive lists them
    for (const auto& entry : entries) owned.insert(ascii_lower(entry.path.substr(0, entry.path.find('/'))));
    for (fs::directory_iterator it(setup.base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = ascii_lower(path_to_utf8(it->path().filename()));
      if (name == kMo2Stamp || is_protected_name(name) || !owned.contains(name)) continue;
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    fs::remove(setup.base / kMo2Stamp, ec);
  }
  return extract_mo2(setup, *archive);
}

}  // namespace morvik
