#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http_client.hpp"

namespace morvik {

class Log;

// The cache file name of a news image: the SHA-1 of its address and the address's extension when
// it is one of an image (png, jpg, jpeg, gif, webp, avif, in lower case), else ".img".
[[nodiscard]] std::string news_image_file_name(const std::string& url);

struct NewsImageCache {
  std::filesystem::path folder;                                   // the news-cache folder
  std::function<std::string(const std::filesystem::path&)> address;  // how the page loads a cached file
  std::chrono::milliseconds timeout{3'600'000};                   // one image download
  std::chrono::seconds stall{30};                                 // abandoned when slower than 1 KiB/s this long
  LoopbackAccess loopback = LoopbackAccess::refused;              // see download_loopback_access
};

// A news image larger than this is not cached (the page shows its web address instead).
inline constexpr std::uint64_t kMaxNewsImageBytes = 10ull * 1024 * 1024;

// Downloads the images of the news items that are missing from the cache, points the items at
// their cached files and removes every other file of the cache. The caller makes sure only one
// run at a time touches the folder. An image that cannot be fetched keeps its web address.
void cache_news_images(HttpClient& download_http, Log& log, const NewsImageCache& cache, nlohmann::json& items);

}  // namespace morvik
