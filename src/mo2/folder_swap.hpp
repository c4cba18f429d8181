#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace morvik {

// Waits between rename tries (tests pass their own, so that no real time passes).
using SwapPause = std::function<void(std::chrono::milliseconds)>;

// One rename (replacing what is at `to`), tried four times while the file is busy (EACCES, EBUSY,
// ETXTBSY: a virus scanner or an open file), 250, 500 and 1000 ms apart. The error is
// "{label} {from} → {to}: {error}".
[[nodiscard]] std::expected<void, std::string> rename_with_retry(std::string_view label, const std::filesystem::path& from,
                                                                 const std::filesystem::path& to, const SwapPause& pause = {});

// Moves the prepared folder into place as `target`, keeping the folder it replaces as `backup`
// until the move has succeeded:
// - a backup left by an interrupted swap is first put back (no target) or removed (a target);
// - the target is set aside as the backup, the prepared folder renamed to the target, and on a
//   failed move the backup renamed back;
// - each rename is tried four times while the folder is busy (EACCES, EBUSY, ETXTBSY: a virus
//   scanner or an open file), 250, 500 and 1000 ms apart.
// The error is the player's text.
// `trash` (on the same disk) receives a folder before it is removed, so that nothing ever sees a
// half-removed one (empty: removed where it is).
[[nodiscard]] std::expected<void, std::string> swap_folder(const std::filesystem::path& prepared,
                                                           const std::filesystem::path& target,
                                                           const std::filesystem::path& backup,
                                                           const std::filesystem::path& trash,
                                                           const SwapPause& pause = {});

// Removes a folder in one step as far as anyone looking can tell: it is first moved into `trash`
// (a folder on the same disk that the launcher empties), then emptied there. Best effort.
void remove_folder_whole(const std::filesystem::path& folder, const std::filesystem::path& trash);

}  // namespace morvik
