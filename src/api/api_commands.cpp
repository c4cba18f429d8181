#include "api/api_commands.hpp"

#include "api/news_cache.hpp"
#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_keys.hpp"
#include "app/task_kit.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

using nlohmann::json;

// The news image step must be the only writer of its cache (it prunes what it did not ask for).
struct NewsCacheService {
  BusyFlag refreshing;
};

CommandResult api_status(App& app, const json& /*args*/) {
  auto reply = json_get(app.api_http(), api_url(app.env(), "/api/status") + server_query(app.settings()), {},
                        app.timeouts().request);
  if (!reply || !reply->is_object()) return json{{"ok", false}};
  (*reply)["ok"] = true;
  return std::move(*reply);
}

CommandResult api_serverinfo(App& app, const json& /*args*/) {
  const std::string url = api_url(app.env(), "/api/serverinfo") + server_query(app.settings());
  HttpHeaders headers;
  // A session that could not travel as a header (an edited settings file) counts as none, and it
  // never travels in the clear.
  if (auto session = app.settings().get_string(settings_keys::kGameSession);
      is_passable_token(session) && may_carry_session(url)) {
    headers.emplace_back("x-session", std::move(session));
  }
  auto reply = json_get(app.api_http(), url, headers, app.timeouts().request);
  return reply ? std::move(*reply) : json();
}

CommandResult api_news(App& app, const json& /*args*/) {
  auto answer = list_answer(json_get(app.api_http(), api_url(app.env(), "/api/news"), {}, app.timeouts().request));
  // A refresh that overlaps a running one keeps the remote addresses instead of waiting on it.
  if (answer["ok"] != true) return answer;
  if (const auto claim = app.service<NewsCacheService>().refreshing.try_claim()) {
    const NewsImageCache cache{.folder = app.data_dir() / "news-cache",
                               .address = [&app](const std::filesystem::path& file) { return app.asset_url(file); },
                               .timeout = app.timeouts().download,
                               .stall = app.timeouts().stall,
                               .loopback = download_loopback_access(app.env())};
    cache_news_images(app.download_http(), app.log(), cache, answer["items"]);
  }
  return answer;
}

}  // namespace

void register_api_commands(Dispatcher& dispatcher) {
  dispatcher.add("api_status", api_status);
  dispatcher.add("api_serverinfo", api_serverinfo);
  dispatcher.add("api_news", api_news);
}

}  // namespace morvik
