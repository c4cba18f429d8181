#include "shell/process_app.hpp"

#include "api/server_api.hpp"
#include "common/launcher_identity.hpp"
#include "platform/http_client.hpp"
#include "platform/machine_id.hpp"
#include "shell/asset_scheme.hpp"
#ifdef _WIN32
#include "platform/win32/win32_opener.hpp"
#include "platform/win32/win32_registry.hpp"
#include "platform/win32/win32_system_folders.hpp"
#else
#include "platform/posix/posix_opener.hpp"
#include "platform/posix/posix_system_folders.hpp"
#endif

namespace morvik {

void add_http_clients(AppServices& services, const std::string& ca_file) {
  services.api_http = make_http_client({.user_agent = std::string(kUserAgent),
                                             .follow_redirects = false,
                                             .max_redirects = 0,
                                             .redirect_guard = {},
                                             .ca_file = ca_file});
  // Every hop passes the same check as the first address, so a redirect cannot downgrade a
  // download to plain HTTP.
  services.download_http = make_http_client({.user_agent = std::string(kUserAgent),
                                                  .follow_redirects = true,
                                                  .max_redirects = 10,
                                                  .redirect_guard = check_download_url,
                                                  .ca_file = ca_file});
}

AppServices process_services(Log::Console console) {
  AppServices services;
  services.env = process_environment();
#ifdef _WIN32
  services.folders = std::make_unique<Win32SystemFolders>();
  services.opener = std::make_unique<ShellOpener>();
  services.registry = std::make_unique<Win32Registry>();
#else
  services.folders = std::make_unique<PosixSystemFolders>(*services.env);
  services.opener = std::make_unique<XdgOpener>();
  services.registry = std::make_unique<NoRegistry>();
#endif
  services.picker = std::make_unique<NoFolderPicker>();
  services.clock = std::make_unique<SystemClock>();
  add_http_clients(services);
  services.console = console;
  services.asset_prefix = std::string(kAssetPrefix);
  services.fallback_resource_dir = MORVIK_SOURCE_RESOURCE_DIR;
  services.machine_id = [] { return read_machine_id(); };
  return services;
}

}  // namespace morvik
