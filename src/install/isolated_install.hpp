#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace morvik {

class App;

// Makes the launcher's own vanilla copy of the player's game in the installation base folder
// (`requested` when the player chose one, nested in a MorvikRP folder unless it is one), with its
// MO2 instance, cleaned masters and profile INIs; a ready copy is reused unless `force`. The
// answer is the base folder used, or the player's message. `progress` gets the player's lines;
// `stop` ends the downloads, the copy and the masters' patching early.
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_isolated_copy(
    App& app, const std::optional<std::string>& requested, bool force,
    const std::function<void(const std::string&)>& progress, std::stop_token stop);

// The base folder create_isolated_copy starts from for `requested`: that folder, or the
// installation base folder, nested in a MorvikRP folder unless it is one or already holds a
// launcher installation.
[[nodiscard]] std::filesystem::path isolated_copy_base(App& app, const std::optional<std::string>& requested);

}  // namespace morvik
