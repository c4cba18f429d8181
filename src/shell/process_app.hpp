#pragma once

#include <memory>

#include "app/app.hpp"

namespace morvik {

// The services of a real launcher process: its environment, the desktop opener, libcurl.
[[nodiscard]] AppServices process_services(Log::Console console);

// The HTTP clients every launcher uses, tests included: the API client refuses redirects, the
// download client follows them through the download address check.
void add_http_clients(AppServices& services);

}  // namespace morvik
