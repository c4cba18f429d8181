#pragma once

#include <string_view>

namespace morvik {

// The launcher's own version: the user agent and the self-update check both read it from here.
inline constexpr std::string_view kLauncherVersion = "3.0.29";
inline constexpr std::string_view kUserAgent = "MorvikLauncher/3.0.29";
static_assert(kUserAgent.ends_with(kLauncherVersion));

inline constexpr std::string_view kProductName = "Morvik Launcher";
inline constexpr std::string_view kIdentifier = "com.morvikrp.launcher";
inline constexpr std::string_view kDescription = "Launcher for the Morvik Kveld server";

}  // namespace morvik
