#pragma once

#include <string_view>

namespace morvik {

// The community backend's built-in address: its website's HTTPS origin plus "/kveld".
// Deployments and the demo point API_URL elsewhere.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://morvik-rp.com/kveld";
static_assert(kDefaultApiBaseUrl.size() == 27);

}  // namespace morvik
