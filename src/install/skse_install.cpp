#include "install/skse_install.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "accounts/accounts_commands.hpp"
#include "app/app.hpp"
#include "app/events.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "game/game_folders.hpp"
#include "game/process_tests.hpp"
#include "mo2/downloads.hpp"
#include "mo2/folder_swap.hpp"
#include "mo2/seven_zip.hpp"
#include "mo2/skse.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNexusWebsite = "https://www.nexusmods.com";
constexpr const char* kSkseMeta =
    "[General]\r\ngameName=SkyrimSE\r\nmodid=0\r\nname=SKSE\r\nrepository=\r\nmorvikKveldManaged=true\r\n";

bool same_digest(const std::string& a, const std::string& b) { return !a.empty() && ascii_lower(a) == ascii_lower(b); }

std::string digest_of(const fs::path& file) { return sha256_file(file).value_or(""); }

// The folder of the unpacked archive that holds the loader: the staging folder, or down through
// single folders, three levels at most.
fs::path skse_root(const fs::path& staging) {
  fs::path at = staging;
  for (int depth = 0; depth <= 3; ++depth) {
    if (resolve_existing(at, kSkseLoader)) return at;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_error;
      if (it->is_directory(type_error) && !it->is_symlink(type_error)) folders.push_back(it->path());
    }
    if (folders.size() != 1) break;
    at = folders.front();
  }
  return staging;  // the root-file checks say what is missing
}

// Every file below `from` into the same place below `to` (letter case as `to` spells it), each
// written whole.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    const std::string relative = path_to_generic_utf8(it->path().lexically_relative(from));
    const auto target = resolve_for_write(to, relative);
    if (!target) return std::unexpected("bad path " + relative);
    std::error_code made;
    fs::create_directories(target->parent_path(), made);
    if (made) return std::unexpected(made.message());
    if (auto copied = copy_file_whole(it->path(), *target); !copied) return copied;
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

// A build's archive on the SKSE website.
DownloadTarget site_archive(App& app, const SkseBuild& build) {
  return DownloadTarget{.name = build.archive,
                        .url = skse_website(app) + "/beta/" + build.archive,
                        .label = "Pobieranie SKSE",
                        .sha256 = build.archive_sha256,
                        .size = build.size > 0 ? std::optional(build.size) : std::nullopt};
}

// Gets the archive into a file: the one already there, a download, or the player's own download.
std::expected<fs::path, std::string> obtain_archive(App& app, const SkseBuild& build, std::stop_token stop,
                                                    bool ask_player) {
  const auto progress = [&app](const std::string& text) { emit_install_progress(app, "mods", text, 0, 0); };
  if (!build.from_nexus) return download_to_downloads(app, site_archive(app, build), progress, stop);
  const WantedArchive wanted{.name = build.archive,
                             .sha256 = *build.archive_sha256,
                             .size = build.size,
                             .nexus_file_id = static_cast<std::int64_t>(build.nexus_file)};
  if (auto found = locate_archive(app, wanted)) return *found;
  const NexusContext nexus = nexus_context(app);
  const auto user = app.settings().get("nexusUser");
  if (user.is_object() && user.value("isPremium", nlohmann::json()) == true) {
    if (const auto token = valid_access_token(nexus)) {
      const auto link = nexus_download_link(nexus, *token, static_cast<std::int64_t>(build.nexus_mod),
                                            static_cast<std::int64_t>(build.nexus_file));
      if (link) {
        return download_to_downloads(
            app,
            DownloadTarget{
                .name = build.archive,
                .url = *link,
                .label = "Pobieranie SKSE",
                .sha256 = build.archive_sha256,
                .size = build.size > 0 ? std::optional(build.size) : std::nullopt},
            progress, stop);
      }
      app.log().write("[mo2] no Nexus download link for SKSE: " + link.error());
    }
  }
  // The player downloads it through the Nexus page; the launcher waits for the file.
  if (!ask_player) return std::unexpected(std::string(kSkseNeedsPlayer));
  const std::string page = std::string(kNexusWebsite) + "/skyrimspecialedition/mods/" +
                           std::to_string(build.nexus_mod) + "?tab=files&show_file=" + std::to_string(build.nexus_file);
  if (auto opened = app.opener().open(page); !opened) {
    return std::unexpected("Nie udało się otworzyć pobierania SKSE: " + opened.error());
  }
  emit_install_progress(app, "mods", "Potwierdź pobranie SKSE w Nexus Mods. Launcher zainstaluje je po pobraniu.", 0,
                        1);
  const auto waited = wait_for_downloads(
      app,
      {WaitEntry{
          .name = build.archive,
          .size = build.size,
          .sha256 = build.archive_sha256,
          .name_pattern = file_name_pattern(static_cast<std::int64_t>(build.nexus_mod), "Skyrim Script Extender")}},
      stop);
  if (!waited) return std::unexpected(waited.error());
  if (waited->empty() || waited->front().empty()) return std::unexpected("Nie znaleziono pobranego archiwum SKSE.");
  return waited->front();
}

}  // namespace

void prefetch_skse_archive(App& app, const fs::path& game, std::stop_token stop) {
  const auto table = skse_table(app);
  if (!table) return;
  const auto build = select_build(game, *table);
  if (!build || build->from_nexus || !build->archive_sha256 ||
      path_exists(downloads_dir(app) / path_from_utf8(build->archive)))
    return;
  if (auto file = download_to_downloads(app, site_archive(app, *build), [](const std::string&) {}, stop)) {
    list_ahead(app, *file, stop);
  }
}

std::string skse_website(App& app) {
  std::string url = app.env().get("MORVIK_SKSE_URL").value_or("");
  if (trim_blanks(url).empty()) url = "https://skse.silverlock.org";
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::expected<void, std::string> install_skse_into(App& app, const fs::path& game, bool mo2, std::stop_token stop,
                                                   bool ask_player) {
  const auto table = skse_table(app);
  if (!table) return std::unexpected(table.error());
  const auto build = select_build(game, *table);
  if (!build) return std::unexpected(build.error());
  // Code from the internet runs with the game: without a known digest it is never installed.
  if (!build->archive_sha256) {
    return std::unexpected("Launcher nie zna jeszcze sumy kontrolnej archiwum " + build->archive +
                           ", więc nie zainstaluje SKSE dla tej wersji gry.");
  }
  const fs::path base = path_from_utf8(install_base_dir(app));
  const fs::path cached = downloads_dir(app) / path_from_utf8(build->archive);

  // A cached archive that is not the build's is set aside, never used.
  if (path_exists(cached) && !same_digest(digest_of(cached), *build->archive_sha256)) {
    const auto ms = app.clock().now_ms();
    fs::path aside = cached;
    aside.replace_extension("invalid-" + std::to_string(ms));
    std::error_code ec;
    fs::rename(cached, aside, ec);
    if (ec) return std::unexpected("Nie udało się odłożyć uszkodzonej kopii SKSE: " + ec.message());
  }

  const auto archive = obtain_archive(app, *build, stop, ask_player);
  if (!archive) return std::unexpected(archive.error());
  if (!same_digest(digest_of(*archive), *build->archive_sha256))
    return std::unexpected("Archiwum SKSE ma niezgodną sumę kontrolną.");
  if (game_busy(app) || (mo2 && process_may_run(app, kModOrganizerImage))) {
    return std::unexpected("Zamknij Skyrim i Mod Organizer 2 przed wymianą plików SKSE.");
  }
  emit_install_progress(app, "mods", "Instalowanie SKSE…", 0, 0);

  const fs::path staging = base / ".skse";
  std::error_code ec;
  // Only an empty staging folder: what an earlier run left is not covered by this archive's digest.
  fs::remove_all(staging, ec);
  if (ec) return std::unexpected(ec.message());
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(ec.message());
  // The staging folder goes after every attempt from here on.
  const auto result = [&]() -> std::expected<void, std::string> {
    const auto seven_zip = find_seven_zip(resource_folder(app), app.env());
    if (!seven_zip) return std::unexpected(seven_zip_missing());
    const SevenZip runner{.program = *seven_zip,
                          .listings = &app.service<ArchiveListingCache>(),
                          .stop = stop,
                          .overall_timeout = std::chrono::seconds(600)};
    if (auto unpacked = extract_archive(runner, *archive, staging, {}); !unpacked) return unpacked;

    const fs::path root = skse_root(staging);
    const std::pair<std::string, const std::optional<std::string>*> files[] = {
        {std::string(kSkseLoader), &build->loader_sha256}, {build->runtime_dll, &build->runtime_dll_sha256}};
    std::vector<fs::path> root_files;
    for (const auto& [name, digest] : files) {
      const auto file = resolve_existing(root, name);
      // The archive's own digest vouches for its files; a known file digest is checked as well.
      if (!file || (*digest && !same_digest(digest_of(*file), **digest))) {
        return std::unexpected("Archiwum SKSE nie zawiera właściwego pliku " + name + ".");
      }
      root_files.push_back(*file);
    }
    const auto data = resolve_existing(root, "Data");
    if (!data || !resolve_existing(*data, "Scripts/skse.pex"))
      return std::unexpected("Archiwum SKSE nie zawiera skryptów Papyrusa.");

    if (mo2) {
      std::error_code made;
      fs::create_directories(base / "mods", made);
      if (auto meta = write_file_whole(*data / "meta.ini", kSkseMeta, FileAccess::standard); !meta) {
        return meta;
      }
      if (auto swapped =
              swap_folder(*data, base / "mods" / "SKSE", base / "mods" / ".morvik-skse-previous", base / ".b");
          !swapped) {
        return swapped;
      }
    } else {
      const fs::path game_data = resolve_for_write(game, "Data").value_or(game / "Data");
      if (auto copied = copy_tree(*data, game_data); !copied) return copied;
    }

    for (std::size_t i = 0; i < root_files.size(); ++i) {
      const fs::path target = resolve_for_write(game, files[i].first).value_or(game / path_from_utf8(files[i].first));
      if (auto copied = copy_file_whole(root_files[i], target); !copied) return copied;
    }
    std::error_code list_error;
    for (fs::directory_iterator it(game, list_error), end; !list_error && it != end; it.increment(list_error)) {
      const std::string name = path_to_utf8(it->path().filename());
      const std::string lower = ascii_lower(name);
      if (!is_skse_root_name(name) || lower == kSkseLoader || lower == ascii_lower(build->runtime_dll)) continue;
      std::error_code removed;
      fs::remove(it->path(), removed);
      if (removed) return std::unexpected("Nie udało się wymienić pliku SKSE " + name + ": " + removed.message());
    }
    // A listing that broke off could leave another build's file beside the game.
    if (list_error)
      return std::unexpected("Nie udało się wymienić plików SKSE w " + path_to_utf8(game) + ": " +
                             list_error.message());
    return {};
  }();
  fs::remove_all(staging, ec);  // best effort: the next install removes it first
  if (!result) return result;
  app.log().write("[mo2] SKSE installed (2 root file(s))");
  if (archive->parent_path().lexically_normal() == downloads_dir(app).lexically_normal()) {
    fs::remove(*archive, ec);  // best effort: the files it carried are in place
  }
  return {};
}

}  // namespace morvik
