#include "platform/http_redirects.hpp"

#include "platform/http_exchange.hpp"

namespace morvik {

std::expected<HttpResponse, HttpFailure> perform_following_redirects(const HttpRequest& request,
                                                                    const HttpClientConfig& config,
                                                                    const HttpHopRunner& once) {
  auto origin = parse_url(request.url);
  if (!origin) return std::unexpected(no_response(std::move(origin.error())));
  HttpRequest hop = request;
  hop.url = origin->url;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  for (int count = 0;; ++count) {
    auto outcome = once(hop, *origin, deadline);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto& [response, next_url] = *outcome;
    if (!config.follow_redirects || !is_redirect_status(response.status) || next_url.empty()) return std::move(response);
    if (count >= config.max_redirects) {
      return std::unexpected(no_response("Maximum (" + std::to_string(config.max_redirects) + ") redirects followed"));
    }
    if (config.redirect_guard) {
      if (auto allowed = config.redirect_guard(next_url, request.loopback); !allowed) {
        return std::unexpected(no_response(std::move(allowed.error())));
      }
    }
    auto next = parse_url(next_url);
    if (!next) return std::unexpected(no_response(std::move(next.error())));
    // Credentials go to the origin they were meant for, never to another host a redirect names.
    if (!same_origin(*origin, *next)) hop.headers.clear();
    // As browsers do: 301, 302 and 303 turn a POST into a GET without a body.
    if (response.status != 307 && response.status != 308 && hop.method == "POST") {
      hop.method = "GET";
      hop.body.reset();
    }
    hop.url = next->url;
    origin = std::move(next);
  }
}

}  // namespace morvik
