#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "install/manifest.hpp"

namespace morvik {

class App;

// The install plan of the selected server for the game build `runtime` (none: the 1.6 builds),
// fetched with the launcher's own client, cache and mesh table.
[[nodiscard]] std::expected<nlohmann::ordered_json, ManifestError> fetch_plan(App& app, const std::optional<std::string>& runtime,
                                                                              std::stop_token stop);

}  // namespace morvik
