#include <unistd.h>

#include <string_view>

#include "platform/environment.hpp"
#include "platform/posix/xdg_defaults.hpp"

extern char** environ;

namespace morvik {

std::unique_ptr<Environment> process_environment() {
  std::map<std::string, std::string, std::less<>> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  fill_windows_variables(values);
  return std::make_unique<MapEnvironment>(std::move(values));
}

}  // namespace morvik
