#include "install/file_placing.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "app/log.hpp"
#include "app/settings_keys.hpp"
#include "app/settings_store.hpp"
#include "common/json_text.hpp"
#include "common/path_text.hpp"
#include "common/random.hpp"
#include "common/safe_path.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "install/verification.hpp"
#include "mo2/extraction_cache.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/case_resolver.hpp"
#include "platform/files.hpp"
#include "install/staging_support.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using PlanJson = nlohmann::ordered_json;

}  // namespace

namespace staging {

void remove_tree(const fs::path& path) {
  std::error_code ignored;  // best effort: a leftover is removed again before its name is used
  fs::remove_all(path, ignored);
}

std::string source_key(const PlanJson& file) {
  std::string key;
  std::string segment;
  const std::string from = ascii_lower(text_of(json_member(file, "from"))) + "/";
  for (const char c : from) {
    if (c != '/' && c != '\\') {
      segment += c;
      continue;
    }
    if (!segment.empty() && segment != ".") key += (key.empty() ? "" : "/") + segment;
    segment.clear();
  }
  return key;
}

LastUse::LastUse(const std::map<std::string, std::size_t>& archive_uses, const PlanJson& files) : uses(archive_uses) {
  for (const auto& file : files) {
    if (file.is_object() && !file.contains("keep")) ++takes[{archive_id_of(file), source_key(file)}];
  }
}

bool LastUse::take(const PlanJson& file) {
  if (file.contains("keep")) return false;
  const std::string archive = archive_id_of(file);
  const auto count = uses.find(archive);
  if (archive.empty() || count == uses.end() || count->second != 1) return false;
  return --takes[{archive, source_key(file)}] == 0;
}

std::string file_place_error(const PlanJson& file, const std::string& error) {
  const std::string to = text_of(json_member(file, "to"));
  if (!file.contains("archive")) return to + ": " + error + " [inline]";
  return to + ": " + error + " [archive " + archive_id_of(file) + ", from " + text_of(json_member(file, "from")) + "]";
}
std::expected<void, std::string> place_files(const std::vector<Placement>& placements, const fs::path& root,
                                             const std::map<std::string, fs::path>& extracted) {
  // The folders first, one at a time: two files in "Meshes" and "meshes" must find one folder, as
  // they would if placed in turn. A place named twice (in any spelling) keeps the list's order.
  std::set<std::string> places;
  bool repeated = false;
  for (const auto& placement : placements) {
    const std::string to = text_of(json_member(*placement.file, "to"));
    if (!check_safe_relative(to)) continue;  // refused again, with its reason, when it is placed
    const auto destination = resolve_for_write(root, to);
    if (!destination) continue;
    std::error_code ignored;  // a folder that cannot be made fails its file below
    fs::create_directories(destination->parent_path(), ignored);
    repeated |= !places.insert(ascii_lower(path_to_utf8(destination->lexically_normal()))).second;
  }
  const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::optional<std::string>> errors(placements.size());
  std::atomic<bool> failed{false};
  // Copies first, then the files moved out of the unpacked archive: a move must never take a
  // source that a copy still reads.
  for (const bool moves : {false, true}) {
    std::vector<std::size_t> batch;
    for (std::size_t i = 0; i < placements.size(); ++i) {
      if (placements[i].last_use == moves) batch.push_back(i);
    }
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t k = next++; k < batch.size() && !failed; k = next++) {
        const std::size_t i = batch[k];
        const PlanJson& file = *placements[i].file;
        try {
          if (auto placed = materialize_file(file, root, extracted, placements[i].last_use); !placed) {
            errors[i] = file_place_error(file, placed.error());
            failed = true;
          }
        } catch (const std::exception& error) {
          errors[i] = file_place_error(file, error.what());
          failed = true;
        }
      }
    };
    const unsigned workers =
        repeated ? 1 : std::min<unsigned>(cores, static_cast<unsigned>(std::max<std::size_t>(batch.size(), 1)));
    std::vector<std::jthread> helpers;
    for (unsigned w = 1; w < workers; ++w) helpers.emplace_back(work);
    work();
  }
  for (const auto& error : errors) {
    if (error) return std::unexpected(*error);
  }
  return {};
}

}  // namespace staging

using namespace staging;

std::expected<void, std::string> materialize_file(const PlanJson& file, const fs::path& root,
                                                  const std::map<std::string, fs::path>& extracted, bool last_use) {
  const std::string to = text_of(json_member(file, "to"));
  if (auto safe = check_safe_relative(to); !safe) return std::unexpected("niedozwolona ścieżka (" + safe.error() + ")");
  const auto destination = resolve_for_write(root, to);
  if (!destination) return std::unexpected(std::string("niedozwolona ścieżka"));
  std::error_code ec;
  fs::create_directories(destination->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());

  // Every new file is made under a name of its own beside the destination and takes the
  // destination's name only once its digest is right: a wrong file never replaces a good one, and
  // a link at the destination is replaced, never written through.
  const fs::path temp = path_from_utf8(path_to_utf8(*destination) + ".morvik-" + secure_random_hex(8).value_or("part"));
  const PlanJson& expected = json_member(file, "sha256");
  const auto discard = [&temp] {
    std::error_code ignored;  // best effort: the staging folder goes anyway, Data keeps a stray part
    fs::remove(temp, ignored);
  };
  const auto settle = [&]() -> std::expected<void, std::string> {
    std::error_code renamed;
    fs::rename(temp, *destination, renamed);
    if (!renamed) return {};
    discard();
    return std::unexpected(renamed.message());
  };

  const PlanJson& keep = json_member(file, "keep");
  if (keep.is_string()) {
    const fs::path kept = path_from_utf8(keep.get<std::string>());
    if (kept.lexically_normal() == destination->lexically_normal()) return {};
    const bool copy_kept = json_member(file, "copyKept") == true;
    if (!copy_kept) {
      fs::create_hard_link(kept, temp, ec);
      if (!ec) return settle();
    }
    Sha256Stream stream;
    const auto copied = copy_file_whole(kept, temp, {}, [&stream](std::string_view bytes) { stream.update(bytes); });
    if (!copied) return std::unexpected("nie udało się zachować " + path_to_utf8(kept) + ": " + copied.error());
    // A copy is only what was there when it was read: it is checked whenever the plan knows the digest.
    const auto written = stream.finish();
    if ((copy_kept || expected.is_string()) && (!written || !same_digest(*written, text_of(expected)))) {
      discard();
      return std::unexpected("Plik poprzedniej instalacji zmienił się podczas kopiowania: " + path_to_utf8(kept));
    }
    return settle();
  }

  const auto check = [&](const std::optional<std::string>& digest) -> std::expected<void, std::string> {
    if (!digest) return std::unexpected(std::string("nie można obliczyć sumy kontrolnej"));
    if (expected.is_string() && !same_digest(*digest, expected.get<std::string>())) {
      return std::unexpected("niezgodna suma kontrolna: " + to);
    }
    return {};
  };
  const PlanJson& inline_bytes = json_member(file, "inline");
  if (inline_bytes.is_string()) {
    auto bytes = base64_decode(inline_bytes.get<std::string>());
    if (!bytes) return std::unexpected(bytes.error());
    if (auto right = check(sha256_hex(*bytes)); !right) return right;
    const fs::path part = path_from_utf8(path_to_utf8(temp) + ".tmp");
    if (auto written = write_file_atomic(temp, part, *bytes, FileAccess::standard); !written)
      return std::unexpected(written.error());
    return settle();
  }

  const std::string id = archive_id_of(file);
  const auto folder = extracted.find(id);
  if (id.empty() || folder == extracted.end())
    return std::unexpected("archive " + printable(id) + " was not extracted");
  const std::string from = text_of(json_member(file, "from"));
  const std::string missing = "Nie znaleziono pliku " + printable(from) + " w archiwum " + printable(id);
  if (!check_safe_relative(from)) return std::unexpected(missing);
  // Windows finds a file whatever the letter case of the plan's spelling: so does the launcher.
  const auto source = resolve_existing(folder->second, from);
  if (!source || fs::symlink_status(*source, ec).type() != fs::file_type::regular) return std::unexpected(missing);
  // Only a file inside the unpacked archive, reached through no link of any kind.
  std::error_code real_error;
  std::error_code inside_error;
  const fs::path real = fs::weakly_canonical(*source, real_error);
  const fs::path inside = fs::weakly_canonical(folder->second, inside_error);
  if (real_error || inside_error || real.lexically_relative(inside).empty() ||
      *real.lexically_relative(inside).begin() == "..") {
    return std::unexpected(missing);
  }
  std::optional<std::string> digest;
  bool moved = false;
  if (last_use) {
    // Nothing else of this run needs the unpacked file: it changes folders instead of being copied.
    fs::rename(*source, temp, ec);
    moved = !ec;
    if (moved) digest = expected.is_string() ? sha256_file(temp) : std::optional<std::string>("");
  }
  if (!moved) {
    Sha256Stream stream;
    const auto copied = copy_file_whole(*source, temp, {}, [&stream](std::string_view bytes) { stream.update(bytes); });
    if (!copied) return std::unexpected(copied.error());
    digest = stream.finish();
  }
  if (auto right = check(digest); !right) {
    discard();
    return right;
  }
  return settle();
}

}  // namespace morvik
