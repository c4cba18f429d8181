#include "accounts/accounts_commands.hpp"

#include <mutex>

#include "accounts/discord_login.hpp"
#include "accounts/nexus_account.hpp"
#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_keys.hpp"
#include "common/random.hpp"
#include "game/client_settings.hpp"
#include "game/game_folders.hpp"

namespace morvik {
namespace {

using nlohmann::json;

// The login that is polling, if any: a logout or a newer login ends it, so an old login can never
// sign the player in after they signed out, and of two logins the later one wins.
class DiscordLogins {
 public:
  std::stop_token begin() {
    const std::scoped_lock lock(m_mutex);
    m_current.request_stop();
    m_current = std::stop_source();
    return m_current.get_token();
  }
  void end_all() {
    const std::scoped_lock lock(m_mutex);
    m_current.request_stop();
  }

 private:
  std::mutex m_mutex;
  std::stop_source m_current;
};

json failure(std::string error) { return json{{"success", false}, {"error", std::move(error)}}; }

CommandResult discord_login(App& app, const json& /*args*/) {
  const auto state = secure_random_hex(32);
  if (!state) return failure("Cannot start the login: no secure random numbers.");
  DiscordLogins& logins = app.service<DiscordLogins>();
  DiscordLoginContext context{.http = app.api_http(),
                              .base_url = api_base_url(app.env()),
                              .timeout = app.timeouts().request,
                              .clock = app.clock(),
                              .log = app.log(),
                              .open_browser = [&app](const std::string& url) {
                                (void)app.opener().open(url);  // a browser that will not open leaves the polling on
                              },
                              .stop = logins.begin()};
  auto session = run_discord_login(context, *state);
  if (!session) return failure(session.error());

  bool stored = false;
  // The check and the write share the settings lock with the logout's write: a logout that came
  // first has ended this login, and one that comes later clears what is written here.
  app.settings().update([&](Json& doc) {
    if (context.stop.stop_requested()) return;
    doc[settings_keys::kDiscordUser] = session->user;
    doc[settings_keys::kGameProfileId] = session->profile_id;
    doc[settings_keys::kGameSession] = session->token;
    stored = true;
  });
  if (!stored) return failure(std::string(kLoginCancelled));
  app.log().write("[discord] logged in as " + session->name + " (profileId " + session->profile_id.dump() + ")");
  app.workers().submit([&app, base = context.base_url, token = session->token] {
    report_machine_id(app.api_http(), base, app.timeouts().request, app.log(), token, app.machine_id());
  });
  return json{{"success", true}, {"user", session->user}};
}

CommandResult discord_logout(App& app, const json& /*args*/) {
  app.service<DiscordLogins>().end_all();
  app.settings().update([](Json& doc) {
    doc[settings_keys::kDiscordUser] = nullptr;
    doc[settings_keys::kGameProfileId] = nullptr;
    doc[settings_keys::kGameSession] = nullptr;
  });
  // The client's auth data must not keep the old session for the next game start.
  if (const auto game = active_game_dir(app); !game.empty()) clear_client_auth(app, game);
  return json{{"success", true}};
}

CommandResult nexus_login(App& app, const json& /*args*/) {
  const NexusContext nexus = nexus_context(app);
  const NexusLoginRun run{.nexus = nexus,
                          .open_browser = [&app](const std::string& url) {
                            (void)app.opener().open(url);  // a browser that will not open leaves the wait on
                          },
                          .stop = app.closing()};
  auto user = run_nexus_login(run);
  if (!user) return failure(user.error());
  return json{{"success", true}, {"user", *user}};
}

CommandResult nexus_logout(App& app, const json& /*args*/) {
  app.settings().set_many({{std::string(settings_keys::kNexusOauth), nullptr}, {std::string(settings_keys::kNexusUser), nullptr}});
  return json{{"success", true}};
}

CommandResult nexus_get_user(App& app, const json& /*args*/) { return app.settings().get(settings_keys::kNexusUser); }

}  // namespace

NexusContext nexus_context(App& app) {
  // The API client follows no redirect: the Bearer token never travels past the Nexus hosts.
  return NexusContext{.http = app.api_http(),
                      .hosts = nexus_hosts(app.env()),
                      .settings = app.settings(),
                      .clock = app.clock(),
                      .log = app.log()};
}


void register_accounts_commands(Dispatcher& dispatcher) {
  dispatcher.add("discord_login", discord_login);
  dispatcher.add("nexus_login", nexus_login);
  dispatcher.add("nexus_logout", nexus_logout);
  dispatcher.add("nexus_get_user", nexus_get_user);
  dispatcher.add("discord_logout", discord_logout);
}

}  // namespace morvik
