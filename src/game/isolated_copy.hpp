#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

namespace morvik {

class App;

// The vanilla game files of `source`, relative and "/"-separated, spelled as they are on disk: the
// root programs and INIs, the masters with their archives, the videos and the string tables.
// Creation Club content, plugins, mods and links stay out. A folder that cannot be listed adds
// nothing.
[[nodiscard]] std::vector<std::string> vanilla_files(const std::filesystem::path& source);

struct VanillaCopy {
  std::filesystem::path source;
  std::filesystem::path copy;
  std::vector<std::string> files;             // as vanilla_files gives them
  std::function<void(const std::string&)> progress{};  // the player's progress lines
  // The bytes free for the copy's folder (the file system's answer unless a test gives its own).
  std::function<std::uint64_t(const std::filesystem::path&)> free_space{};
  std::stop_token stop{};
  bool space_checked = false;  // the caller has compared the space already (before removing files)
};

// The free bytes of the file system that holds a folder: the system's answer unless a test
// plants its own (an App service, so commands and tests share it).
struct DiskSpace {
  std::function<std::uint64_t(const std::filesystem::path&)> free{};
};

// Whether the bytes still to copy fit: a file already in the copy frees its own size when it is
// overwritten. The error is the player's text naming both figures.
[[nodiscard]] std::expected<void, std::string> check_copy_space(const VanillaCopy& job);

// Refuses a copy folder in which a folder the files go to (Data, Data/Video…) is a link: the copy
// would write, or a forced run delete, wherever it points, the player's own game among them.
[[nodiscard]] std::expected<void, std::string> check_copy_folders(const std::filesystem::path& copy,
                                                                  const std::vector<std::string>& files);

// Copies the files over the copy folder, each through a temporary name (a reflink or an in-kernel
// copy where the file system allows). Before anything is written, the bytes still to copy are
// compared with the free space. The bytes reach the disk in the system's own time: a copy cut short
// by a crash leaves files shorter than their source (ext4, XFS and btrfs never show unwritten
// bytes), which the install's vanilla check compares on every run and copies again. The error is
// the player's text; files copied before it stay.
[[nodiscard]] std::expected<void, std::string> copy_vanilla_files(const VanillaCopy& job);

// Removes from the launcher's own copy the files that are neither the copy's vanilla files, nor
// the plan's Creations and root files, nor what SKSE, the client and the game keep there. Only for
// the copy of an isolated install inside a launcher folder; the number of stray files found.
[[nodiscard]] std::size_t remove_stray_files(App& app, const std::filesystem::path& copy, const nlohmann::json& plan);

}  // namespace morvik
