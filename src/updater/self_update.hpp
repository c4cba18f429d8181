#pragma once

#include <string_view>

namespace morvik {

class Dispatcher;

// Compares dot-separated versions piece by piece; a piece that is not a number counts as 0 and
// missing pieces count as 0. Negative when a is older, positive when newer.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

// app_check_update and app_install_update.
void register_self_update_commands(Dispatcher& dispatcher);

}  // namespace morvik
