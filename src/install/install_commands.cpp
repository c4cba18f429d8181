#include "install/install_commands.hpp"

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/install_claim.hpp"
#include "app/settings_keys.hpp"
#include "common/path_text.hpp"
#include "game/game_folders.hpp"
#include "install/isolated_install.hpp"
#include "install/skse_install.hpp"
#include "mo2/skse.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

CommandResult game_create_isolated(App& app, const Json& args) {
  const Json& opts = args.at("opts");
  const bool force = opts.is_object() && opts.value("force", Json()) == true;
  std::optional<std::string> requested;
  if (const auto at = args.find("baseDir"); at != args.end() && at->is_string()) requested = at->get<std::string>();
  // Held to the end: the player's cancel and the launcher's closing end this run.
  const fs::path base = isolated_copy_base(app, requested);
  auto claim = base.is_absolute() ? claim_install(app, base) : claim_install(app, path_from_utf8(install_base_dir(app)));
  if (!claim) return Json{{"success", false}, {"error", claim.error()}};
  const EitherStop stop(claim->stop(), app.closing());
  const auto made = create_isolated_copy(
      app, requested, force, [&app](const std::string& line) { app.emit("isolated:progress", Json(line)); },
      stop.token());
  if (!made) return Json{{"success", false}, {"error", made.error()}};
  return Json{{"success", true}, {"dir", path_to_utf8(*made)}};
}

CommandResult install_skse(App& app, const Json& args) {
  const auto failure = [](std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; };
  // Held to the end: the player's cancel and the launcher's closing end this run.
  const auto claim = claim_install(app, path_from_utf8(install_base_dir(app)));
  if (!claim) return failure(claim.error());
  const EitherStop run(claim->stop(), app.closing());
  const auto target = target_game_dir(app, "SKSE");
  if (!target) return failure(target.error());
  const std::filesystem::path game = *target;
  const Json& opts = args.at("opts");
  if (opts.is_object() && opts.value("force", Json()) == true) {
    const auto table = skse_table(app);
    if (!table) return failure(table.error());
    const auto build = select_build(game, *table);
    if (!build) return failure(build.error());
    std::error_code ignored;  // a cached archive that cannot go is checked by its digest anyway
    std::filesystem::remove(path_from_utf8(install_base_dir(app)) / "downloads" / path_from_utf8(build->archive),
                            ignored);
    app.settings().set(std::string(settings_keys::kInstalledRootHash), "");
  }
  const bool mo2 = app.settings().get(settings_keys::kMo2Enabled) == true;
  if (auto installed = install_skse_into(app, game, mo2, run.token()); !installed) return failure(installed.error());
  return Json{{"success", true}};
}

}  // namespace

void register_install_commands(Dispatcher& dispatcher) {
  dispatcher.add("game_create_isolated", game_create_isolated);
  dispatcher.add("install_skse", install_skse);
}

}  // namespace morvik
