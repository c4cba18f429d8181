#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace morvik {

// The masters of every copy of the game, in the order it loads them, in lower case.
inline constexpr std::array<std::string_view, 5> kBaseMasters = {"skyrim.esm", "update.esm", "dawnguard.esm",
                                                                 "hearthfires.esm", "dragonborn.esm"};

// The resource pack plugin that the current builds of the game ship and load after the base masters.
inline constexpr std::string_view kResourcePackPlugin = "_resourcepack.esl";

// The plugins the game loads of itself, whatever a load order lists: the base masters, then the
// resource pack.
inline constexpr std::array<std::string_view, kBaseMasters.size() + 1> kVanillaPlugins = [] {
  std::array<std::string_view, kBaseMasters.size() + 1> all{};
  std::ranges::copy(kBaseMasters, all.begin());
  all.back() = kResourcePackPlugin;
  return all;
}();

// Whether `plugin` (a file name, any letter case) is one of kBaseMasters, or of kVanillaPlugins.
[[nodiscard]] bool is_base_master(std::string_view plugin);
[[nodiscard]] bool is_vanilla_plugin(std::string_view plugin);

// SHA-256 digests of the SkyrimSE.exe builds the launcher accepts.

// Steam 1.7.104.0: the build with its own client.
inline constexpr std::string_view kSteam17104ExeDigest =
    "846efccf0c1374d71f892907f46549560f2fcb0a75cb87a3eed438baa0f1402f";

// The 1.6 builds, accepted until an install manifest publishes its own list: Steam 1.6.1170.0 and
// GOG 1.6.1179.0.
inline constexpr std::array<std::string_view, 2> kBuiltinAcceptedExeDigests = {
    "c434208894f07f604b852f29b8edc3a58c4de63de783373733e72b2b73f33be9",
    "9b0fc7880c4b12d436bfb59bcae64868f176dbc04010adbd9bc2ecb64bc8ed3f",
};

}  // namespace morvik
