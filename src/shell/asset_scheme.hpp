#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

namespace morvik {

// The page is served from the launcher's own scheme; cached news images from the asset scheme,
// whose path is one percent-encoded segment holding the file's full path.
inline constexpr std::string_view kPageScheme = "morvik";
inline constexpr std::string_view kPageOrigin = "morvik://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetPrefix = "asset://localhost/";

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

}  // namespace morvik
