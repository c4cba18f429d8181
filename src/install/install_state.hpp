#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <array>
#include <optional>
#include <unordered_map>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// The direct-mode record of what is installed in a game folder ("morvik-kveld-installed.json"):
// {"mods": {name: {"hash", "files"}}} plus whatever else it holds. Missing, unreadable or damaged
// reads as {"mods": {}}.
inline constexpr std::string_view kInstallStateFile = "morvik-kveld-installed.json";
[[nodiscard]] nlohmann::json read_install_state(const std::filesystem::path& game);
// Written whole (a temporary file, then a rename), pretty-printed; the error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_install_state(const std::filesystem::path& game,
                                                                   const nlohmann::json& state);
// The record's entry for a plan mod: its hash text and the `to` of each of its files.
[[nodiscard]] nlohmann::json install_state_entry(const nlohmann::json& plan_mod);

}  // namespace morvik
