#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace morvik {

// One exchange of a request: its answer and the redirect target it names (empty for none).
using HttpHop = std::pair<HttpResponse, std::string>;
using HttpHopRunner = std::function<std::expected<HttpHop, HttpFailure>(
    const HttpRequest& hop, const UrlParts& origin, std::chrono::steady_clock::time_point deadline)>;

// The request and the redirects `config` lets it follow, each hop run by `once` within the
// request's one time-out: the guard is asked before every hop, credentials stay with the origin
// they were given for, and a POST answered 301, 302 or 303 goes on as a GET without its body.
[[nodiscard]] std::expected<HttpResponse, HttpFailure> perform_following_redirects(const HttpRequest& request,
                                                                                  const HttpClientConfig& config,
                                                                                  const HttpHopRunner& once);

}  // namespace morvik
