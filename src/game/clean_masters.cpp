#include "game/clean_masters.hpp"

#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/data_table.hpp"
#include "app/dispatcher.hpp"
#include "app/events.hpp"
#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/shipped_table.hpp"
#include "common/text.hpp"
#include "game/exe_version.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"
#include "platform/process_runner.hpp"

namespace morvik {

extern const unsigned char kShippedMasterTable[];
extern const std::size_t kShippedMasterTable_size;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kCancelled = "Instalacja anulowana.";
constexpr std::string_view kBackupsFolder = "Original ESMs backups";
// xdelta3 prints nothing while it works, so only an overall cap ends a hung one (a 64 MB master
// takes a second or two).
constexpr auto kPatchTimeout = std::chrono::minutes(30);

std::optional<std::string> digest_member(const Json& variant, const char* key, std::string& error) {
  const auto it = variant.find(key);
  if (it == variant.end() || it->is_null()) return std::nullopt;
  if (!it->is_string() || !is_sha256_hex(ascii_lower(it->get<std::string>()))) {
    error = std::string(key) + " is not a SHA-256";
    return std::nullopt;
  }
  return ascii_lower(it->get<std::string>());
}

bool digest_is(const fs::path& file, const std::string& expected) {
  const auto actual = sha256_file(file);
  return actual && same_digest(*actual, expected);
}

// Copies `from` over `to` through a temporary file beside it, so `to` is never left half written.
std::expected<void, std::string> copy_whole(const fs::path& from, const fs::path& to) {
  const fs::path temp = path_from_utf8(path_to_utf8(to) + std::string(kPatchedSuffix));
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (!ec) return {};
  std::error_code ignored;  // best effort: the next run overwrites it anyway
  fs::remove(temp, ignored);
  return std::unexpected(ec.message());
}

// The player's own masters, for putting them back into the isolated copy: only when both
// installations are the same build.
std::optional<fs::path> source_data(App& app, const fs::path& game) {
  if (app.settings().get(settings_keys::kIsolatedGame) != true) return std::nullopt;
  std::error_code ec;
  const fs::path isolated = isolated_dir(app);
  if (!fs::equivalent(game, isolated, ec) && game.lexically_normal() != isolated.lexically_normal()) return std::nullopt;
  const std::string skyrim = app.settings().get_string(settings_keys::kSkyrimPath);
  if (skyrim.empty()) return std::nullopt;
  const auto own_exe = resolve_existing(path_from_utf8(skyrim), "SkyrimSE.exe");
  const auto copy_exe = resolve_existing(game, "SkyrimSE.exe");
  if (!own_exe || !copy_exe) return std::nullopt;
  const auto own = exe_file_version(*own_exe);
  const auto copy = exe_file_version(*copy_exe);
  if (!own || !copy || *own != *copy) return std::nullopt;
  return resolve_existing(path_from_utf8(skyrim), "Data");
}

void remove_backups_folder(const fs::path& game) {
  const auto folder = resolve_existing(game, "Data/" + std::string(kBackupsFolder));
  if (!folder) return;
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (!ec) return;
  // Read-only files: make them writable and try once more. Errors are ignored on purpose.
  for (auto it = fs::recursive_directory_iterator(*folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(*folder, ec);
}

class MasterCleaner {
 public:
  MasterCleaner(App& app, const CleanMastersOptions& options) : m_app(app), m_options(options) {}

  // The verified patch file of a variant, from the cache, the resource folder or the backend.
  std::expected<fs::path, std::string> patch_file(const MasterVariant& variant) {
    if (!variant.patch_sha256) return std::unexpected("no checksum is known for " + variant.patch);
    const std::string& digest = *variant.patch_sha256;
    const fs::path cache = path_from_utf8(install_base_dir(m_app)) / "downloads" / "cleaned-masters";
    std::error_code ec;
    fs::create_directories(cache, ec);  // a failure shows when the download writes there
    const fs::path cached = cache / path_from_utf8(variant.patch);
    if (file_size_or_none(cached) && digest_is(cached, digest)) return cached;

    const fs::path bundled = resource_folder(m_app) / "cleaned-masters" / path_from_utf8(variant.patch);
    if (file_size_or_none(bundled)) {
      if (!digest_is(bundled, digest)) {
        m_app.log().write("[masters] the bundled " + variant.patch + " fails its checksum, downloading it");
      } else if (copy_whole(bundled, cached)) {
        return cached;
      }
    }

    const DownloadRequest request{.url = api_url(m_app.env(), "/files/cleaned-masters/" + variant.patch),
                                  .target = cached,
                                  .timeout = m_app.timeouts().download,
                                  .stop = m_options.stop,
                                  .low_speed_window = m_app.timeouts().stall,
                                  .loopback = download_loopback_access(m_app.env()),
                                  .sha256 = digest};
    if (auto done = download(m_app.download_http(), request); !done) {
      if (done.error() == kDownloadDigestMismatch) return std::unexpected(variant.patch + " failed its checksum after download");
      return std::unexpected(done.error());
    }
    return cached;
  }

  // Patches `target` into its temporary name, checks it and renames it over the target.
  std::expected<void, std::string> patch(const fs::path& xdelta3, const fs::path& target, const MasterVariant& variant) {
    auto patch = patch_file(variant);
    if (!patch) return std::unexpected(patch.error());
    const fs::path output = path_from_utf8(path_to_utf8(target) + std::string(kPatchedSuffix));
    // The output is hashed while xdelta3 writes it (it truncates the file it is given and writes
    // it front to back), so checking it costs next to nothing.
    if (!std::ofstream(output, std::ios::binary | std::ios::trunc)) return std::unexpected("cannot write " + path_to_utf8(output));
    std::optional<FileTailSha256> digest;
    if (variant.cleaned_sha256) digest.emplace(output, 0);
    std::jthread follower;
    if (digest) {
      follower = std::jthread([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (const auto size = file_size_or_none(output)) digest->written(*size);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    std::string errors;
    ProcessRequest run{.program = xdelta3,
                       .args = {"-d", "-f", "-s", path_to_utf8(target), path_to_utf8(*patch), path_to_utf8(output)},
                       .on_line = [&errors](OutputStream stream, std::string_view line) {
                         if (stream == OutputStream::standard_error && errors.size() < 4096) {
                           errors += (errors.empty() ? "" : "\n") + std::string(line);
                         }
                       },
                       .overall_timeout = kPatchTimeout};
    const auto outcome = run_process(run, m_options.stop);
    follower.request_stop();
    if (follower.joinable()) follower.join();
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->end == ProcessOutcome::End::cancelled) return std::unexpected(std::string(kCancelled));
    if (outcome->end == ProcessOutcome::End::overall_timeout) return std::unexpected("xdelta3 did not finish in time");
    if (!outcome->succeeded()) return std::unexpected(printable(trim_blanks(errors)));
    const auto size = file_size_or_none(output);
    if (size != variant.cleaned_size || (digest && !same_digest(digest->finish(*size).value_or(""), *variant.cleaned_sha256))) {
      return std::unexpected("the patched file does not match the cleaned master");
    }
    digest.reset();  // its reader lets go of the file before the rename
    std::error_code ec;
    fs::rename(output, target, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

 private:
  App& m_app;
  const CleanMastersOptions& m_options;
};

}  // namespace

std::expected<MasterTable, std::string> parse_master_table(std::string_view json) {
  const Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("masters") || !doc["masters"].is_array()) {
    return std::unexpected("the master table is not an object with a masters array");
  }
  MasterTable table;
  for (const Json& row : doc["masters"]) {
    if (!row.is_object() || !row.value("master", Json()).is_string() || !row.value("variants", Json()).is_array()) {
      return std::unexpected("a master row lacks its name or variants");
    }
    MasterRow out{.master = row["master"].get<std::string>(), .variants = {}};
    if (!is_bare_name(out.master)) return std::unexpected("bad master name " + printable(out.master));
    for (const Json& variant : row["variants"]) {
      const auto text = [&](const char* key) { return variant.is_object() ? variant.value(key, Json()) : Json(); };
      if (!text("store").is_string() || !text("patch").is_string() || !text("originalSize").is_number_unsigned() ||
          !text("cleanedSize").is_number_unsigned()) {
        return std::unexpected("a variant of " + printable(out.master) + " lacks its store, patch or sizes");
      }
      std::string error;
      MasterVariant parsed{.store = text("store").get<std::string>(),
                           .patch = text("patch").get<std::string>(),
                           .patch_sha256 = digest_member(variant, "patchSha256", error),
                           .original_size = text("originalSize").get<std::uint64_t>(),
                           .cleaned_size = text("cleanedSize").get<std::uint64_t>(),
                           .cleaned_sha256 = digest_member(variant, "cleanedSha256", error)};
      if (!error.empty()) return std::unexpected(printable(out.master) + ": " + error);
      if (!is_bare_name(parsed.patch)) return std::unexpected("bad patch name " + printable(parsed.patch));
      out.variants.push_back(std::move(parsed));
    }
    if (out.variants.empty()) return std::unexpected(printable(out.master) + " has no variants");
    table.push_back(std::move(out));
  }
  return table;
}

const MasterTable& shipped_master_table() {
  // An empty table leaves the masters as they are; the rest of an install goes on.
  static const MasterTable table =
      parse_shipped_table<MasterTable>(embedded_text(kShippedMasterTable, kShippedMasterTable_size),
                                       parse_master_table, BrokenShippedTable::empty, "shipped master table");
  return table;
}

std::expected<MasterTable, std::string> master_table(App& app) {
  return data_table<MasterTable>(app, "MORVIK_MASTERS_TABLE", shipped_master_table(), "master table", "[masters]",
                                 parse_master_table);
}

std::optional<fs::path> find_xdelta3(const fs::path& resource_dir, const Environment& env) {
  const fs::path bundled[] = {resource_dir / "xdelta" / "xdelta3", resource_dir / "xdelta3"};
  return find_program(bundled, "xdelta3", env);
}

std::expected<CleanMastersResult, std::string> clean_masters(App& app, const fs::path& game, const MasterTable& table,
                                                             const CleanMastersOptions& options) {
  if (detect_runtime(game)) return CleanMastersResult{};  // that build keeps its masters as shipped
  const auto source = options.use_source ? source_data(app, game) : std::nullopt;
  const auto xdelta3 = find_xdelta3(resource_folder(app), app.env());
  MasterCleaner cleaner(app, options);
  CleanMastersResult result;
  std::vector<std::string> unpatched;
  std::vector<std::string> failed;
  const auto total = static_cast<std::int64_t>(table.size());

  for (std::size_t i = 0; i < table.size(); ++i) {
    if (options.stop.stop_requested()) return std::unexpected(std::string(kCancelled));
    const MasterRow& row = table[i];
    const std::string relative = "Data/" + row.master;
    if (source) {
      const auto from = resolve_existing(*source, row.master);
      const auto to = resolve_for_write(game, relative);
      if (from && to && copy_whole(*from, *to)) {
        app.log().write("[masters] restored " + row.master + " from " + path_to_utf8(*from));
      }
    }
    const auto target = resolve_existing(game, relative);
    const auto size = target ? file_size_or_none(*target) : std::nullopt;
    if (!size) continue;
    if (std::ranges::any_of(row.variants, [&](const MasterVariant& v) { return v.cleaned_size == *size; })) continue;
    const auto variant = std::ranges::find_if(row.variants, [&](const MasterVariant& v) { return v.original_size == *size; });
    if (variant == row.variants.end()) {
      unpatched.push_back(row.master + " (size " + std::to_string(*size) + ")");
      continue;
    }
    const auto index = static_cast<std::int64_t>(i + 1);
    emit_install_progress(app, "download",
                          "Cleaning masters… " + std::to_string(static_cast<std::int64_t>(i) * 100 / total) + "% (" +
                              std::to_string(index) + "/" + std::to_string(total) + ", " + row.master + " " +
                              variant->store + ")",
                          index, total);
    std::string message;
    if (!xdelta3) {
      message = "xdelta3.exe is missing from the launcher install. Reinstall the launcher.";
    } else if (auto patched = cleaner.patch(*xdelta3, *target, *variant); !patched) {
      std::error_code ignored;  // best effort: the next run overwrites it
      fs::remove(path_from_utf8(path_to_utf8(*target) + std::string(kPatchedSuffix)), ignored);
      if (options.stop.stop_requested()) return std::unexpected(std::string(kCancelled));
      message = "Could not clean " + row.master + ": " + patched.error();
    } else {
      app.log().write("[masters] cleaned " + row.master + " (" + variant->store + ")");
      ++result.cleaned;
      continue;
    }
    if (options.strict) return std::unexpected(message);
    app.log().write("[masters] " + message);
    failed.push_back(row.master);
  }

  remove_backups_folder(game);
  std::string note;
  if (!unpatched.empty()) note = "No cleaned-master patch for " + join_texts(unpatched, ", ") + "; they stay as shipped.";
  if (!failed.empty()) {
    note += (note.empty() ? "" : " ") + std::string("Could not clean ") + join_texts(failed, ", ") +
            "; they stay as shipped (see install.log, or use Clean Masters under Troubleshooting).";
  }
  if (!note.empty()) result.note = note;
  return result;
}

bool masters_cleaned(const fs::path& game, const MasterTable& table) {
  bool any = false;
  for (const MasterRow& row : table) {
    const auto file = resolve_existing(game, "Data/" + row.master);
    const auto size = file ? file_size_or_none(*file) : std::nullopt;
    if (!size) continue;
    any = true;
    if (std::ranges::none_of(row.variants, [&](const MasterVariant& v) { return v.cleaned_size == *size; })) return false;
  }
  return any;
}

}  // namespace morvik
