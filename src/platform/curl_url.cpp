#include <curl/curl.h>

#include <memory>

#include "common/text.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::expected<std::string, std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url, which, &text, flags);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  // Absolute URLs only, nothing guessed; a space is encoded rather than refused.
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), flags); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  auto normalised = part(handle.get(), CURLUPART_URL);
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  if (!host) return std::unexpected(std::move(host.error()));
  auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string bare = ascii_lower(*host);
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // An explicit port, a user or a password each show as a part that can be read without defaults.
  const bool explicit_port = part(handle.get(), CURLUPART_PORT).has_value();
  const bool user_info =
      part(handle.get(), CURLUPART_USER).has_value() || part(handle.get(), CURLUPART_PASSWORD).has_value();
  return UrlParts{std::move(*normalised), ascii_lower(*scheme), std::move(bare), port.value_or(""), explicit_port,
                  user_info};
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace morvik
