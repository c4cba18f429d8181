#pragma once

#include <string_view>

namespace morvik {

// The community backend's built-in address: its website's HTTPS origin plus "/kveld". The origin
// is a reserved name that never resolves until the community puts its own here; deployments and
// the demo set API_URL.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://kveld.invalid/kveld";
static_assert(kDefaultApiBaseUrl.size() == 27);

}  // namespace morvik
