#include "game/creation_catalog_restore.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/log.hpp"
#include "common/path_text.hpp"
#include "game/creations.hpp"
#include "game/game_location.hpp"
#include "game/process_tests.hpp"
#include "platform/environment.hpp"
#include "platform/process_list.hpp"

namespace morvik {
namespace {

constexpr auto kPoll = std::chrono::seconds(2);
constexpr auto kAfterGame = std::chrono::seconds(10);
constexpr auto kGameNeverStarted = std::chrono::seconds(180);

// An unreadable list counts as "not running", so a helper never waits for ever.
bool game_running(const ProcessList& processes) {
  for (const auto image : {kGameImage, kSkseLoaderImage}) {
    const auto found = processes.find(image);
    if (found && !found->empty()) return true;
  }
  return false;
}

}  // namespace

int run_creation_catalog_restore(std::span<const std::string> args) {
  if (args.size() < 2) return 0;
  const std::filesystem::path game(path_from_utf8(args[0]));
  const std::string& suffix = args[1];
  // Only what a session of this launcher starts: an absolute Steam 1.7.104 folder and a suffix of
  // 16 hexadecimal digits (the suffix becomes part of a file name).
  if (!game.is_absolute() || !catalog_backup_suffix("Skyrim.ccc.morvik-" + suffix) ||
      detect_runtime(game) != "steam-1.7.104") {
    return 0;
  }
  const auto env = process_environment();
  Log log(launcher_data_dir(*env) / "install.log", Log::Console::none);
  const auto processes = make_system_process_list();
  const std::filesystem::path backup = game / path_from_utf8("Skyrim.ccc.morvik-" + suffix);
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_seen;
  for (;;) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(backup, ec)) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (game_running(*processes)) {
      last_seen = now;
    } else if ((last_seen && now - *last_seen > kAfterGame) || (!last_seen && now - start > kGameNeverStarted)) {
      if (auto restored = restore_catalog(game, suffix); !restored) {
        log.write("[creations] restore Skyrim.ccc: " + restored.error());
      }
      return 0;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace morvik
