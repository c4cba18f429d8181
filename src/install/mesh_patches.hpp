#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "install/mesh_table.hpp"

namespace morvik {

// The corrected models of the mesh patch mod, built from the player's own archives: each model is
// read out of its BSA (in the game's Data, or in the pack mod that ships it when MO2 holds the
// mods), checked against the digest it must have, edited, and checked again. The answer holds one
// plan file per model in table order ({to, size, sha256, inline: the bytes in Base64}), or the
// first problem's text; nothing is kept from a build that failed. `stop` ends it between models.
[[nodiscard]] std::expected<std::vector<nlohmann::ordered_json>, std::string> build_mesh_patches(
    const std::filesystem::path& game, const std::optional<std::filesystem::path>& mods_dir,
    const std::vector<MeshArchive>& archives, std::stop_token stop = {});

}  // namespace morvik
