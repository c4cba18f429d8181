#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "mo2/mo2_instance.hpp"

namespace morvik {

class App;
class Dispatcher;

// install_mo2_only, mo2_status, mo2_open.
void register_mo2_commands(Dispatcher& dispatcher);

// What installing MO2 into `base` needs, from the launcher's own services, its download and
// 7-Zip ended by `stop`; the error is the player's text when 7-Zip cannot be found.
[[nodiscard]] std::expected<Mo2Setup, std::string> mo2_setup(App& app, const std::filesystem::path& base,
                                                             std::function<void(const std::string&)> progress,
                                                             std::stop_token stop);

// The server's plugin load order (serverinfo's `loadOrder`, its text entries); none when the
// request fails or the member is missing.
[[nodiscard]] std::optional<std::vector<std::string>> server_load_order(App& app);

}  // namespace morvik
