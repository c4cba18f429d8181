#include "shell/shell_commands.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "app/app.hpp"
#include "app/settings_keys.hpp"
#include "app/dispatcher.hpp"
#include "common/path_text.hpp"
#include "game/game_profile.hpp"
#include "shell/page_bridge.hpp"

namespace morvik {
namespace {

constexpr std::string_view kDefaultPickerTitle = "Select Skyrim Installation Folder";

CommandResult open_external(App& app, const Json& args) {
  const auto url = args.at("url").get<std::string>();
  if (is_web_address(url)) (void)app.opener().open(url);  // the page is not told about an opener failure
  return nullptr;
}

CommandResult dialog_open_folder(App& app, const Json& args) {
  const auto title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>()
                                                                        : std::string(kDefaultPickerTitle);
  if (auto chosen = app.picker().pick_folder(title)) return *chosen;
  return nullptr;
}

std::optional<std::string> folder_for_kind(App& app, std::string_view kind) {
  if (kind == "skyrim") return app.settings().get_string(settings_keys::kSkyrimPath);
  if (kind == "install") return install_base_dir(app);
  if (kind == "logs") {
    const auto profile = find_game_profile_dir(app).value_or(documents_dir(app) / "My Games" / kProfileFolderNames[0]);
    return path_to_utf8(profile / "SKSE");
  }
  return std::nullopt;
}

Json failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

CommandResult folder_open(App& app, const Json& args) {
  const auto folder = folder_for_kind(app, args.at("kind").get<std::string>());
  if (!folder) return failure("That folder does not exist yet.");
  std::error_code ec;
  if (folder->empty() || !std::filesystem::exists(path_from_utf8(*folder), ec))
    return failure(*folder + " does not exist yet.");
  // The opener gets an absolute path: a folder saved as "--help" is a folder, not an option.
  const auto absolute = std::filesystem::absolute(path_from_utf8(*folder), ec);
  if (ec) return failure(*folder + " does not exist yet.");
  if (auto opened = app.opener().open(path_to_utf8(absolute)); !opened) return failure(opened.error());
  return Json{{"success", true}};
}

}  // namespace

void register_shell_commands(Dispatcher& dispatcher) {
  dispatcher.add("open_external", open_external);
  dispatcher.add("dialog_open_folder", dialog_open_folder);
  dispatcher.add("folder_open", folder_open);
}

}  // namespace morvik
