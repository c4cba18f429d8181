#include <curl/curl.h>

#include <memory>

#include "common/text.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::expected<std::string, CURLUcode> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url, which, &text, 0);
  if (rc != CURLUE_OK) return std::unexpected(rc);
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  // Only absolute URLs with a known scheme: nothing is guessed.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(std::string(curl_url_strerror(scheme.error())));
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!host) return std::unexpected(std::string(curl_url_strerror(host.error())));
  std::string bare = ascii_lower(*host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return UrlParts{ascii_lower(*scheme), std::move(bare)};
}

}  // namespace morvik
