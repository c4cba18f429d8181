#include "shell/asset_scheme.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "shell/page_assets.hpp"

namespace morvik {

bool is_page_address(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  const auto rest = url.substr(kPageOrigin.size());
  // The origin ends at the path, the query or the fragment; anything else continues the host.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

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

namespace {

constexpr std::string_view kBlankBenchPage = "/bench-blank.html";

SchemeResponse refused(int status, std::string reason) { return SchemeResponse{status, {}, {}, std::move(reason)}; }

SchemeResponse page_file(std::string_view uri) {
  std::string_view raw = uri.substr(kPageOrigin.size());
  raw = raw.substr(0, raw.find_first_of("?#"));
  const auto path = percent_decode(raw);
  if (!path) return refused(404, "malformed page path");
  const std::string key = path->empty() || *path == "/" ? "/index.html" : *path;
  if (key == kBlankBenchPage) {
    // The same shell and bridge with nothing to lay out: what a first paint costs at the least.
    return SchemeResponse{200,
                          "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"bridge.js\"></script>"
                          "</head><body style=\"background:#060402\"></body></html>",
                          "text/html; charset=utf-8",
                          {}};
  }
  auto asset = find_page_asset(key);
  if (!asset) return refused(404, "no such page file: " + key);
  return SchemeResponse{200, std::move(asset->bytes), std::string(asset->content_type), {}};
}

SchemeResponse news_image(std::string_view uri, const std::filesystem::path& news_cache) {
  auto file = resolve_news_asset(news_cache, uri);
  if (!file) return refused(403, file.error());
  auto bytes = read_text_file(*file);
  if (!bytes) return refused(404, "cannot read the cached image");
  const auto type = sniff_image_type(*bytes);
  if (!type) return refused(403, "not an image");
  return SchemeResponse{200, std::move(*bytes), std::string(*type), {}};
}

}  // namespace

SchemeResponse answer_scheme_request(std::string_view uri, const std::filesystem::path& news_cache) {
  if (is_page_address(uri)) return page_file(uri);
  if (uri.starts_with(kAssetPrefix)) return news_image(uri, news_cache);
  return refused(404, "not a launcher address");
}

std::vector<std::pair<std::string, std::string>> scheme_response_headers(const SchemeResponse& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!response.content_type.empty()) headers.emplace_back("Content-Type", response.content_type);
  headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  headers.emplace_back("Cache-Control", "no-store");
  return headers;
}

}  // namespace morvik
