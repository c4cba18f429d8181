#include "platform/posix/xdg_defaults.hpp"

#include <optional>

namespace morvik {
namespace {

std::optional<std::string> non_empty(const std::map<std::string, std::string, std::less<>>& values,
                                     std::string_view name) {
  if (const auto it = values.find(name); it != values.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

}  // namespace

void fill_windows_variables(std::map<std::string, std::string, std::less<>>& values) {
  const auto home = non_empty(values, "HOME");
  const auto fill = [&](const char* name, const char* xdg_name, const char* home_suffix) {
    if (values.contains(name)) return;
    if (auto xdg = xdg_name != nullptr ? non_empty(values, xdg_name) : std::nullopt) {
      values.emplace(name, *xdg);
    } else if (home) {
      values.emplace(name, *home + home_suffix);
    }
  };
  fill("APPDATA", "XDG_CONFIG_HOME", "/.config");
  fill("LOCALAPPDATA", "XDG_DATA_HOME", "/.local/share");
  fill("USERPROFILE", nullptr, "");
}

}  // namespace morvik
