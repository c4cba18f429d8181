#pragma once

#include <filesystem>

namespace morvik {

class Environment;
class Log;

// Makes this instance the handler of nxm:// links: MO2's own nxmhandler.ini, and for the desktop
// a `.desktop` file for x-scheme-handler/nxm made the default with `xdg-mime` (under the
// environment's XDG_DATA_HOME / XDG_CONFIG_HOME). Never fails the caller; the outcome is logged.
void register_nxm_handler(const std::filesystem::path& base, const Environment& env, Log& log);

}  // namespace morvik
