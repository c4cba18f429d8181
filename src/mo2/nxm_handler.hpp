#pragma once

#include <filesystem>

namespace morvik {

class Environment;
class Log;

// Makes this instance the handler of nxm:// links: MO2's own nxmhandler.ini, and for the desktop
// the instance's nxmhandler.exe as the user's nxm handler (register_url_handler). Never fails the
// caller; the outcome is logged.
void register_nxm_handler(const std::filesystem::path& base, const Environment& env, Log& log);

}  // namespace morvik
