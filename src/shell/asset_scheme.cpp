#include "shell/asset_scheme.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "common/path_text.hpp"
#include "common/text.hpp"

namespace morvik {

std::string_view content_type_for(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const std::string extension = ascii_lower(path_to_utf8(file.extension()));
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string_view> sniff_image_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" && (bytes.substr(8, 4) == "avif" || bytes.substr(8, 4) == "avis")) {
    return "image/avif";
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> resolve_news_asset(const std::filesystem::path& news_cache,
                                                                     std::string_view uri) {
  if (!uri.starts_with(kAssetPrefix)) return std::unexpected(std::string("not an asset address"));
  std::string_view encoded = uri.substr(kAssetPrefix.size());
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  const auto decoded = percent_decode(encoded);
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) {
    return std::unexpected(std::string("malformed asset path"));
  }
  const std::filesystem::path requested(path_from_utf8(*decoded));
  if (!requested.is_absolute()) return std::unexpected(std::string("asset path is not absolute"));

  std::error_code ec;
  const auto root = std::filesystem::canonical(news_cache, ec);
  if (ec) return std::unexpected(std::string("no news cache"));
  const auto file = std::filesystem::canonical(requested, ec);  // resolves "..", "." and symlinks
  if (ec) return std::unexpected(std::string("no such file"));
  const auto relative = file.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return std::unexpected(std::string("outside the news cache"));
  }
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected(std::string("not a file"));
  return file;
}

}  // namespace morvik
