#include "api/news_cache.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "api/server_api.hpp"
#include "app/log.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> kImageExtensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif"};

bool is_web_address(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace

std::string news_image_file_name(const std::string& url) {
  std::string extension = ".img";
  if (const auto parts = parse_url(url)) {
    const auto path_start = url.find("://");
    std::string path = url.substr(path_start == std::string::npos ? 0 : path_start + 3);
    path = path.substr(0, path.find_first_of("?#"));
    const auto slash = path.find('/');
    const std::string last = slash == std::string::npos ? std::string() : path.substr(path.rfind('/') + 1);
    if (const auto dot = last.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < last.size()) {
      // Only image types: the asset scheme serves nothing else from the cache.
      const std::string given = ascii_lower(last.substr(dot));
      if (std::ranges::find(kImageExtensions, given) != kImageExtensions.end()) extension = given;
    }
  }
  return sha1_hex(url) + extension;
}

void cache_news_images(HttpClient& download_http, Log& log, const NewsImageCache& cache, json& items) {
  std::vector<std::string> urls;
  for (const auto& item : items) {
    if (!item.is_object() || !item.contains("image") || !is_web_address(item["image"])) continue;
    const auto& url = item["image"].get_ref<const std::string&>();
    if (std::ranges::find(urls, url) == urls.end()) urls.push_back(url);
  }
  std::error_code ignored;  // a folder that cannot be made shows up as failed downloads
  std::filesystem::create_directories(cache.folder, ignored);

  std::set<std::string> wanted;
  std::map<std::string, std::string> address;
  for (const auto& url : urls) {
    const std::string name = news_image_file_name(url);
    wanted.insert(name);
    const auto file = cache.folder / path_from_utf8(name);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      // The download streams into "{sha1}.part" and takes the cache name only when complete.
      auto partial = file;
      partial.replace_extension("part");
      const DownloadRequest request{.url = url,
                                    .target = file,
                                    .headers = {},
                                    .progress = {},
                                    .timeout = cache.timeout,
                                    .partial = partial,
                                    .stop = {},
                                    .max_bytes = kMaxNewsImageBytes,
                                    .low_speed_window = cache.stall,
                                    .loopback = cache.loopback};
      if (auto fetched = download(download_http, request); !fetched) {
        log.write("[news] could not cache " + url + ": " + fetched.error());
        continue;
      }
    }
    address[url] = cache.address(file);
  }
  for (auto& item : items) {
    if (!item.is_object() || !item.contains("image") || !item["image"].is_string()) continue;
    if (const auto it = address.find(item["image"].get<std::string>()); it != address.end()) item["image"] = it->second;
  }
  for (std::filesystem::directory_iterator it(cache.folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    if (!wanted.contains(path_to_utf8(it->path().filename()))) {
      std::error_code remove_error;  // best effort: a stale file that stays is harmless
      std::filesystem::remove(it->path(), remove_error);
    }
  }
}

}  // namespace morvik
