#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/server_api.hpp"
#include "platform/http_client.hpp"

namespace morvik {

// Compares dot-separated versions piece by piece; a piece that is not a number counts as 0 and
// missing pieces count as 0. Negative when a is older, positive when newer.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

class Log;

// The update package, and the installer unpacked from it, may be no larger than this.
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull * 1024 * 1024;

// app_check_update's answer from the /api/version reply: current, latest, hasUpdate, downloadUrl.
// A newer version without a valid published SHA-256 is not offered (and the log says so).
[[nodiscard]] nlohmann::json update_check_answer(const std::expected<nlohmann::json, HttpError>& reply,
                                                 std::string_view current, Log& log);

// Receives the update:progress payloads.
using UpdateProgress = std::function<void(const nlohmann::json& payload)>;

struct UpdateDownload {
  std::filesystem::path folder;  // the launcher's own update folder (owner only)
  std::chrono::milliseconds timeout{3'600'000};
  UpdateProgress progress;
  std::chrono::seconds stall{30};
  LoopbackAccess loopback = LoopbackAccess::refused;
};

// Downloads the package the /api/version reply names (HTTPS only, and only with a published
// SHA-256 that the file must match) and turns it into the installer: a ZIP archive gives up its
// installer entry, anything else is the installer already. The error is the page's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> fetch_update_installer(
    HttpClient& download_http, const std::expected<nlohmann::json, HttpError>& reply, const UpdateDownload& where);

}  // namespace morvik
