#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// One byte correction of a model: at `offset`, the bytes `before` become `after` (equal lengths).
struct MeshEdit {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> before;
  std::vector<std::uint8_t> after;
};

// A model taken from a game archive (BSA), corrected and placed in the mesh patch mod.
struct MeshModel {
  std::string member;         // path inside the archive, "/"-separated, letter case free
  std::string to;             // path of the corrected file inside the mesh patch mod
  std::string sha256;         // of the corrected file
  std::string source_sha256;  // of the member before the edits
  std::uint64_t size = 0;     // of both (an edit never changes the length)
  std::vector<MeshEdit> edits;
};

struct MeshArchive {
  std::string bsa;                      // the archive's file name
  std::optional<std::string> mod_name;  // the pack mod that ships it; none for the base game's archives
  std::vector<MeshModel> models;
};

// The recipe of the mesh patch mod: its text exactly as stored (its SHA-256 is the mod's `hash`)
// and the parsed rows.
struct MeshTable {
  std::string text;
  std::vector<MeshArchive> archives;
  mutable std::atomic<bool> empty_reported{false};  // "no rows" is logged once

  [[nodiscard]] bool empty() const;
};

// Parses a table text. Each model must have a safe relative `to`, 64-digit lower-case digests and
// edits whose byte lists have equal lengths and values 0–255 that lie inside the model.
[[nodiscard]] std::expected<std::vector<MeshArchive>, std::string> parse_mesh_table(std::string_view text);

// The table built into the launcher, parsed on first use (once per process). It is community
// data: a row is shipped only when all of its bytes are known.
[[nodiscard]] const MeshTable& load_mesh_table();

}  // namespace morvik
