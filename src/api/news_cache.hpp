#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http_client.hpp"

namespace morvik {

class Log;

// The cache file name of a news image: the SHA-1 of its address and the address's extension
// (".img" when it has none).
[[nodiscard]] std::string news_image_file_name(const std::string& url);

struct NewsImageCache {
  std::filesystem::path folder;                                   // the news-cache folder
  std::function<std::string(const std::filesystem::path&)> address;  // how the page loads a cached file
  std::chrono::milliseconds timeout{3'600'000};                   // one image download
};

// Downloads the images of the news items that are missing from the cache, points the items at
// their cached files and removes every other file of the cache. The caller makes sure only one
// run at a time touches the folder. An image that cannot be fetched keeps its web address.
void cache_news_images(HttpClient& download_http, Log& log, const NewsImageCache& cache, nlohmann::json& items);

}  // namespace morvik
