#pragma once

#include <string_view>

namespace morvik {

// The community backend's built-in address: its website's HTTPS origin plus "/kveld". The origin
// is a reserved name that never resolves until the community puts its own here; deployments and
// the demo set API_URL.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://kveld.invalid/kveld";
static_assert(kDefaultApiBaseUrl.size() == 27);

// The launcher's Discord application, whose art the Rich Presence names: its id (a decimal
// number, sent as text). Community data: the community's own application id belongs here; until
// it is filled in, Rich Presence stays off unless MORVIK_DISCORD_APP_ID names one.
inline constexpr std::string_view kDiscordApplicationId = "";

}  // namespace morvik
