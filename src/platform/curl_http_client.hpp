#pragma once

#include <memory>

#include "platform/http_client.hpp"

namespace morvik {

[[nodiscard]] std::unique_ptr<HttpClient> make_curl_http_client(HttpClientConfig config);

}  // namespace morvik
