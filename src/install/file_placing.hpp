#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace morvik {

// Places one plan file under `root` ("{root}/{to}"): a file kept from the installed copy (a hard
// link, or a copy checked by digest), inline bytes, or a file of an unpacked archive. Every write
// goes to a new file that then takes the name, so a hard-linked file at that name is replaced and
// never written through. `last_use` allows the archive's file to be moved instead of copied (no
// other install of this run needs it). The error is the player's text without the file's name.
[[nodiscard]] std::expected<void, std::string> materialize_file(
    const nlohmann::ordered_json& file, const std::filesystem::path& root,
    const std::map<std::string, std::filesystem::path>& extracted, bool last_use = false);

}  // namespace morvik
