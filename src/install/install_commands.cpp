#include "install/install_commands.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "install/isolated_install.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;

CommandResult game_create_isolated(App& app, const Json& args) {
  const auto claim = app.state().install_running.try_claim();
  if (!claim) return Json{{"success", false}, {"error", "An install is already running - cancel it first."}};
  const Json& opts = args.at("opts");
  const bool force = opts.is_object() && opts.value("force", Json()) == true;
  std::optional<std::string> requested;
  if (const auto at = args.find("baseDir"); at != args.end() && at->is_string()) requested = at->get<std::string>();
  const auto made = create_isolated_copy(app, requested, force, [&app](const std::string& line) {
    app.emit("isolated:progress", Json(line));
  });
  if (!made) return Json{{"success", false}, {"error", made.error()}};
  return Json{{"success", true}, {"dir", made->string()}};
}

}  // namespace

void register_install_commands(Dispatcher& dispatcher) { dispatcher.add("game_create_isolated", game_create_isolated); }

}  // namespace morvik
