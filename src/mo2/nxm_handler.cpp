#include "mo2/nxm_handler.hpp"

#include "app/log.hpp"
#include "mo2/instance_config.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/url_handler.hpp"

namespace morvik {

void register_nxm_handler(const std::filesystem::path& base, const Environment& env, Log& log) {
  // Best effort: MO2 rewrites its handler list itself when it starts.
  (void)write_file_whole(base / "nxmhandler.ini", nxmhandler_ini(base), FileAccess::standard);

  const UrlHandler handler{.scheme = "nxm",
                           .id = "morvik-kveld-nxm",
                           .display_name = "Morvik Kveld – linki Nexus Mods",
                           .program = base / "nxmhandler.exe"};
  if (auto registered = register_url_handler(handler, env); !registered) {
    log.write("[mo2] nxm handler registration failed: " + registered.error());
    return;
  }
  log.write("[mo2] nxm:// handler registered");
}

}  // namespace morvik
