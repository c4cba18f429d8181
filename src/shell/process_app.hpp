#pragma once

#include <memory>

#include "app/app.hpp"

namespace morvik {

// The services of a real launcher process: its environment, the desktop opener, libcurl.
[[nodiscard]] AppServices process_services(Log::Console console);

// The HTTP clients every launcher uses, tests included: the API client refuses redirects, the
// download client follows them through the download address check.
// `ca_file`, when given, replaces the system's trusted certificates (tests' own HTTPS hosts).
void add_http_clients(AppServices& services, const std::string& ca_file = {});

}  // namespace morvik
