#include "install/mesh_patches.hpp"

#include <cstdint>
#include <cstring>

#include "common/bsa_reader.hpp"
#include "common/path_text.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "mo2/mod_folders.hpp"
#include "platform/case_resolver.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

using Built = std::expected<std::vector<nlohmann::ordered_json>, std::string>;

// The archive of a table group: the pack mod's copy when MO2 holds the mods, else the game's.
std::expected<fs::path, std::string> archive_path(const fs::path& game, const std::optional<fs::path>& mods_dir,
                                                  const MeshArchive& archive) {
  if (!mods_dir || !archive.mod_name) {
    const fs::path data = resolve_existing(game, "Data").value_or(game / "Data");
    return resolve_existing(data, archive.bsa).value_or(data / path_from_utf8(archive.bsa));
  }
  const auto folder = mod_folder_name(*archive.mod_name);
  if (!folder) return std::unexpected(folder.error());
  const fs::path mod = *mods_dir / path_from_utf8(*folder);
  return resolve_existing(mod, archive.bsa).value_or(mod / path_from_utf8(archive.bsa));
}

// One model's edits applied in place; the error is the player's text.
std::expected<void, std::string> apply_edits(std::string& bytes, const MeshModel& model) {
  for (const MeshEdit& edit : model.edits) {
    if (edit.offset > UINT64_MAX - edit.before.size()) return std::unexpected("Nieprawidłowy zakres poprawki modelu.");
    if (edit.offset + edit.before.size() > bytes.size()) return std::unexpected("Zakres poprawki wykracza poza model.");
    const auto at = static_cast<std::size_t>(edit.offset);
    if (edit.after.size() != edit.before.size() ||
        std::memcmp(bytes.data() + at, edit.before.data(), edit.before.size()) != 0) {
      return std::unexpected("Niezgodne dane poprawki modelu: " + model.to);
    }
    std::memcpy(bytes.data() + at, edit.after.data(), edit.after.size());
  }
  return {};
}

}  // namespace

Built build_mesh_patches(const fs::path& game, const std::optional<fs::path>& mods_dir,
                         const std::vector<MeshArchive>& archives, std::stop_token stop) {
  std::vector<nlohmann::ordered_json> built;
  for (const MeshArchive& archive : archives) {
    if (stop.stop_requested()) return std::unexpected(std::string("Instalacja anulowana."));
    // The archive is a file of the folder, never a path elsewhere.
    if (archive.bsa.empty() || archive.bsa.find_first_of("/\\:") != std::string::npos || archive.bsa == "." ||
        archive.bsa == "..") {
      return std::unexpected("Nie można odczytać modeli z " + archive.bsa + ": not a file name");
    }
    const auto path = archive_path(game, mods_dir, archive);
    if (!path) return std::unexpected("Nie można odczytać modeli z " + archive.bsa + ": " + path.error());
    std::vector<std::string> members;
    for (const MeshModel& model : archive.models) members.push_back(model.member);
    auto read = read_bsa_members(*path, members);
    if (!read) return std::unexpected("Nie można odczytać modeli z " + path_to_utf8(*path) + ": " + read.error());
    for (std::size_t i = 0; i < archive.models.size(); ++i) {
      if (stop.stop_requested()) return std::unexpected(std::string("Instalacja anulowana."));
      const MeshModel& model = archive.models[i];
      std::string& bytes = (*read)[i];
      if (bytes.size() != model.size || ascii_lower(sha256_hex(bytes)) != ascii_lower(model.source_sha256)) {
        return std::unexpected("Oryginalny model ma niezgodną wersję: " + model.member);
      }
      if (auto edited = apply_edits(bytes, model); !edited) return std::unexpected(edited.error());
      if (ascii_lower(sha256_hex(bytes)) != ascii_lower(model.sha256)) {
        return std::unexpected("Niezgodna suma kontrolna poprawionego modelu: " + model.to);
      }
      built.push_back(nlohmann::ordered_json{
          {"to", model.to}, {"size", model.size}, {"sha256", model.sha256}, {"inline", base64(bytes)}});
    }
  }
  return built;
}

}  // namespace morvik
