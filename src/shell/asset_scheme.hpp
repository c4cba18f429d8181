#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

// The page is served from the launcher's own scheme; cached news images from the asset scheme,
// whose path is one percent-encoded segment holding the file's full path.
inline constexpr std::string_view kPageScheme = "morvik";
inline constexpr std::string_view kPageOrigin = "morvik://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetPrefix = "asset://localhost/";

// Whether `url` is a document of the launcher's own page: the page origin followed by a path. A
// look-alike ("morvik://localhost.evil/", "morvik://localhostx") is not.
[[nodiscard]] bool is_page_address(std::string_view url);

// What the page may load, and from where.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src https://fonts.gstatic.com; "
    "script-src 'self'; "
    "img-src 'self' data: https: asset: asset://localhost; "
    "connect-src 'self'";

[[nodiscard]] std::string_view content_type_for(const std::filesystem::path& file);

// The type of a cached news image told from its first bytes (PNG, JPEG, GIF, WebP, AVIF), or
// nothing: the news cache serves images and nothing else, whatever a file is named.
[[nodiscard]] std::optional<std::string_view> sniff_image_type(std::string_view bytes);

// The file an asset-scheme URI names, when it is a file inside `news_cache` once percent-decoded
// and with every symbolic link resolved. The error is a short English reason for the log.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_news_asset(
    const std::filesystem::path& news_cache, std::string_view uri);

// What the launcher's own schemes answer for one request, whichever web view asks: the page's
// packed files under the page origin ("/" is index.html), cached news images under the asset
// prefix, and 404 for anything else. `reason` is a short English text for a refusal.
struct SchemeResponse {
  int status = 404;
  std::string body;
  std::string content_type;
  std::string reason;
};
[[nodiscard]] SchemeResponse answer_scheme_request(std::string_view uri, const std::filesystem::path& news_cache);

// The headers every answer carries (content type, the page's policy, no caching).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> scheme_response_headers(const SchemeResponse& response);

}  // namespace morvik
