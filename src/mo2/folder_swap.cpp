#include "mo2/folder_swap.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/path_text.hpp"
#include "platform/files.hpp"
#include "platform/path_rename.hpp"
#include "platform/process.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder the launcher made: its meta.ini says so. Anything else at a backup's name is the
// player's, and is neither put in place of a mod nor removed.
bool is_managed(const fs::path& folder) {
  std::ifstream in(folder / "meta.ini", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    std::string folded;
    for (const char c : line) {
      if (c != ' ' && c != '\t' && c != '\r') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (folded == "morvikkveldmanaged=true") return true;
  }
  return false;
}

}  // namespace

void remove_folder_whole(const fs::path& folder, const fs::path& trash) {
  std::error_code ec;
  if (!trash.empty()) {
    fs::create_directories(trash, ec);
    static std::atomic<std::uint64_t> serial{0};
    const fs::path away = trash / ("removed-" + std::to_string(current_process_id()) + "-" + std::to_string(++serial));
    fs::rename(folder, away, ec);
    if (!ec) {
      fs::remove_all(away, ec);  // best effort: whatever stays in the trash goes with its next clean-up
      return;
    }
  }
  fs::remove_all(folder, ec);  // best effort, as above
}

std::expected<void, std::string> rename_with_retry(std::string_view label, const fs::path& from, const fs::path& to,
                                                   const SwapPause& pause) {
  constexpr std::chrono::milliseconds kWaits[] = {250ms, 500ms, 1000ms};
  for (int attempt = 0;; ++attempt) {
    const auto renamed = rename_path(from, to);
    if (renamed) return {};
    if (!renamed.error().busy || attempt == 3) {
      return std::unexpected(std::string(label) + " " + path_to_utf8(from) + " → " + path_to_utf8(to) + ": " + renamed.error().text);
    }
    if (pause) {
      pause(kWaits[attempt]);
    } else {
      std::this_thread::sleep_for(kWaits[attempt]);
    }
  }
}


std::expected<void, std::string> swap_folder(const fs::path& prepared, const fs::path& target, const fs::path& backup,
                                             const fs::path& trash, const SwapPause& pause) {
  if (path_exists_no_follow(backup)) {
    if (!is_managed(backup)) {
      return std::unexpected("Folder " + path_to_utf8(backup) + " nie pochodzi z launchera — przenieś go lub zmień jego nazwę i ponów instalację.");
    }
    if (!path_exists_no_follow(target)) {
      if (auto restored = rename_with_retry("Przywracanie moda po przerwanej aktualizacji", backup, target, pause); !restored) {
        return restored;
      }
    } else {
      remove_folder_whole(backup, trash);
      if (path_exists_no_follow(backup)) {
        return std::unexpected("Nie udało się usunąć folderu poprzedniej aktualizacji " + path_to_utf8(backup));
      }
    }
  }
  const bool set_aside = path_exists_no_follow(target);
  if (set_aside) {
    if (auto moved = rename_with_retry("Odkładanie zainstalowanego moda", target, backup, pause); !moved) return moved;
  }
  if (auto moved = rename_with_retry("Przenoszenie przygotowanego moda", prepared, target, pause); !moved) {
    if (!set_aside) return moved;
    if (auto restored = rename_with_retry("Przywracanie zainstalowanego moda", backup, target, pause); !restored) {
      return std::unexpected(moved.error() + ". " + restored.error());
    }
    return moved;
  }
  remove_folder_whole(backup, trash);  // best effort: the next swap removes a leftover first
  return {};
}

}  // namespace morvik
