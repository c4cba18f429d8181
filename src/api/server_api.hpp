#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace morvik {

class App;
class Environment;
class SettingsStore;

struct HttpError {
  long status = 0;  // 0 when no response arrived
  std::string text;
};

// API_URL when set and valid UTF-8 (read on every request), else the built-in address; trailing
// slashes are dropped so that "{base}/api/..." never doubles them.
[[nodiscard]] std::string api_base_url(const Environment& env);
[[nodiscard]] std::string api_url(const Environment& env, std::string_view path);

// "?server={id}" when the active server differs from the backend's default (the first cached
// server), else "". A runtime key joins it as "runtime={key}".
[[nodiscard]] std::string server_query(SettingsStore& settings, std::optional<std::string_view> runtime = {});

[[nodiscard]] std::expected<nlohmann::json, HttpError> json_get(App& app, const std::string& url,
                                                                const HttpHeaders& headers,
                                                                std::chrono::milliseconds timeout);
[[nodiscard]] std::expected<nlohmann::json, HttpError> json_post(App& app, const std::string& url,
                                                                 const nlohmann::json& body,
                                                                 const HttpHeaders& headers);

// https only, except for loopback hosts; the error is the text the player sees.
[[nodiscard]] std::expected<void, std::string> check_download_url(const std::string& url);

using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Streams the body into `partial` ("{target}.part" unless given) and renames it to `target` once
// complete, so a final name never holds a partial file. On failure nothing is left behind.
[[nodiscard]] std::expected<void, std::string> download(App& app, const std::string& url,
                                                        const std::filesystem::path& target,
                                                        const HttpHeaders& headers, const DownloadProgress& progress,
                                                        std::optional<std::filesystem::path> partial = std::nullopt);

// "{label}… {percent}% ({done} / {total} MB)", or "{label}… {done} MB" without a known total.
[[nodiscard]] std::string progress_line(std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total);

}  // namespace morvik
