/*
 * Answers the launcher's data commands by querying the community backend for status, server info,
 * mod list and news. Each command builds an address from the environment and the settings, fetches
 * JSON and shapes failures into a reply the page can read. News takes a further step: its images
 * are downloaded into a folder under the data directory and the items are pointed at the local
 * copies. That folder mirrors the latest news list, so only one refresh at a time may work on it.
 */
#include "api/data_commands.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "common/sha256.hpp"
#include "game/game_folders.hpp"
#include "game/game_location.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

using nlohmann::json;

CommandResult api_status(App& app, const json& /*args*/) {
  auto reply = json_get(app, api_url(app.env(), "/api/status") + server_query(app.settings()), {}, app.timeouts().request);
  // A failed request and a reply that is not an object look the same to the page. On success `ok`
  // is set last and replaces a field of that name sent by the backend.
  if (!reply || !reply->is_object()) return json{{"ok", false}};
  (*reply)["ok"] = true;
  return std::move(*reply);
}

CommandResult api_serverinfo(App& app, const json& /*args*/) {
  HttpHeaders headers;
  if (auto session = app.settings().get_string("gameSession"); !session.empty()) {
    headers.emplace_back("x-session", std::move(session));
  }
  auto reply =
      json_get(app, api_url(app.env(), "/api/serverinfo") + server_query(app.settings()), headers, app.timeouts().request);
  // A failure gives JSON null here, not an object with `ok` set to false as in the other commands.
  return reply ? std::move(*reply) : json();
}

json list_answer(std::expected<json, HttpError> reply) {
  if (!reply) return json{{"ok", false}, {"error", reply.error().text}};
  // A reply that is valid JSON but no array counts as an empty list, so `items` is an array
  // whenever `ok` is true.
  return json{{"ok", true}, {"items", reply->is_array() ? std::move(*reply) : json::array()}};
}

CommandResult api_modlist(App& app, const json& /*args*/) {
  // Without a detected runtime the list is still requested, only with a query that does not name
  // one.
  const auto runtime = detect_runtime(active_game_dir(app));
  const std::string query = runtime ? server_query(app.settings(), *runtime) : server_query(app.settings());
  return list_answer(json_get(app, api_url(app.env(), "/api/modlist") + query, {}, app.timeouts().request));
}

bool is_web_address(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.starts_with("http://") || text.starts_with("https://");
}

// Downloads what is missing, points the items at their cached files and drops every other file.
void cache_news_images(App& app, json& items) {
  // Each address is listed once, so items that share an image cause one download.
  std::vector<std::string> urls;
  for (const auto& item : items) {
    if (!item.is_object() || !item.contains("image") || !is_web_address(item["image"])) continue;
    const auto& url = item["image"].get_ref<const std::string&>();
    if (std::ranges::find(urls, url) == urls.end()) urls.push_back(url);
  }
  const auto cache = app.data_dir() / "news-cache";
  std::error_code ignored;  // a folder that cannot be made shows up as failed downloads
  std::filesystem::create_directories(cache, ignored);

  std::set<std::string> wanted;
  std::map<std::string, std::string> address;
  for (const auto& url : urls) {
    const std::string name = news_image_file_name(url);
    wanted.insert(name);
    const auto file = cache / name;
    std::error_code ec;
    // The file name derives from the address, so an existing file is reused without asking the
    // server again.
    if (!std::filesystem::exists(file, ec)) {
      // The download streams into "{sha1}.part" and takes the cache name only when complete.
      auto partial = file;
      partial.replace_extension("part");
      if (auto fetched = download(app, url, file, {}, {}, partial); !fetched) {
        app.log().write("[news] could not cache " + url + ": " + fetched.error());
        // The address gets no entry in the map, so its items keep the remote image.
        continue;
      }
    }
    address[url] = app.asset_url(file);
  }
  for (auto& item : items) {
    if (!item.is_object() || !item.contains("image") || !item["image"].is_string()) continue;
    if (const auto it = address.find(item["image"].get<std::string>()); it != address.end()) item["image"] = it->second;
  }
  // An error on opening or reading the folder ends the pruning. With an empty news list `wanted`
  // is empty too, and the whole cache is cleared.
  for (std::filesystem::directory_iterator it(cache, ignored), end; !ignored && it != end; it.increment(ignored)) {
    if (!wanted.contains(it->path().filename().string())) {
      std::error_code remove_error;  // best effort: a stale file that stays is harmless
      std::filesystem::remove(it->path(), remove_error);
    }
  }
}

CommandResult api_news(App& app, const json& /*args*/) {
  auto answer = list_answer(json_get(app, api_url(app.env(), "/api/news"), {}, app.timeouts().request));
  // The image step must be the only writer of the cache (it prunes what it did not ask for). A
  // refresh that overlaps a running one keeps the remote addresses instead of waiting on it.
  std::atomic<bool>& busy = app.state().news_cache_busy;
  // exchange returns the old value, so false means this call has claimed the flag. The `ok` test
  // must come first: a failed reply would otherwise set the flag with nothing to release it.
  if (answer["ok"] == true && !busy.exchange(true)) {
    // Owns no memory: the deleter only clears the flag, on a normal return and on an exception
    // alike.
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> release(&busy, [](std::atomic<bool>* flag) {
      *flag = false;
    });
    cache_news_images(app, answer["items"]);
  }
  return answer;
}

}  // namespace

// The hash covers the whole address with its query, so "x.png?v=2" and "x.png?v=3" get separate
// files, both ending in ".png".
std::string news_image_file_name(const std::string& url) {
  std::string extension = ".img";
  if (const auto parts = parse_url(url)) {
    const auto path_start = url.find("://");
    std::string path = url.substr(path_start == std::string::npos ? 0 : path_start + 3);
    path = path.substr(0, path.find_first_of("?#"));
    const auto slash = path.find('/');
    // Without a slash after the host there is no file name, and the host's own dots must not pass
    // for an extension.
    const std::string last = slash == std::string::npos ? std::string() : path.substr(path.rfind('/') + 1);
    // Names such as ".png" and "x." have no usable extension and keep ".img".
    if (const auto dot = last.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < last.size()) {
      extension = last.substr(dot);
    }
  }
  return sha1_hex(url) + extension;
}

void register_data_commands(Dispatcher& dispatcher) {
  dispatcher.add("api_status", api_status);
  dispatcher.add("api_serverinfo", api_serverinfo);
  dispatcher.add("api_modlist", api_modlist);
  dispatcher.add("api_news", api_news);
}

}  // namespace morvik
