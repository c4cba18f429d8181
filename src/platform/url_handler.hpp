#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace morvik {

class Environment;

// A program that the desktop starts for links of one scheme, with the link as its last argument.
struct UrlHandler {
  std::string scheme;        // "nxm"
  std::string id;            // names the registration: the desktop entry "{id}.desktop" on Linux
  std::string display_name;  // what the desktop shows for it
  std::filesystem::path program;
};

// Makes `handler` the current user's handler of its scheme: on Windows the scheme's keys under
// HKEY_CURRENT_USER\Software\Classes; on Linux a desktop entry for x-scheme-handler/{scheme} made
// the default with `xdg-mime` (under the environment's XDG_DATA_HOME / XDG_CONFIG_HOME). A
// registration already in place is left as it is. The error is a short English text for the log.
[[nodiscard]] std::expected<void, std::string> register_url_handler(const UrlHandler& handler, const Environment& env);

}  // namespace morvik
