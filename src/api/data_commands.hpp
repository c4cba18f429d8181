#pragma once

#include <filesystem>
#include <string>

namespace morvik {

class App;
class Dispatcher;

// api_status, api_serverinfo, api_modlist and api_news.
void register_data_commands(Dispatcher& dispatcher);

// The cache file name of a news image: the SHA-1 of its address and the address's extension
// (".img" when it has none).
[[nodiscard]] std::string news_image_file_name(const std::string& url);

}  // namespace morvik
