#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace morvik {

class App;

// Installs the SKSE build of the game folder: the archive (found, downloaded from the SKSE website
// or Nexus Mods, or waited for while the player downloads it) must match its known digest; its Data
// becomes the MO2 mod "SKSE" (or, without MO2, goes into the game's Data), its two root files go
// beside the game and other builds' root files go. The error is the player's text.
// `ask_player` false (the automatic update): an archive only the player can fetch is not waited
// for, and the error is kSkseNeedsPlayer.
inline constexpr std::string_view kSkseNeedsPlayer = "SKSE trzeba pobrać ręcznie z Nexus Mods.";
[[nodiscard]] std::expected<void, std::string> install_skse_into(App& app, const std::filesystem::path& game, bool mo2,
                                                                 std::stop_token stop, bool ask_player = true);

// Downloads the game's SKSE archive into the downloads folder ahead of its install, so that it
// arrives while other work goes on. Only a build from the SKSE website is fetched (a Nexus build
// waits for its install step); best effort and silent: the install checks the file and fetches
// it again when this failed.
void prefetch_skse_archive(App& app, const std::filesystem::path& game, std::stop_token stop);

// The SKSE website (MORVIK_SKSE_URL, else the real one), without a trailing slash.
[[nodiscard]] std::string skse_website(App& app);

}  // namespace morvik
