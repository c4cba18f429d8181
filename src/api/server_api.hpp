#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "platform/http_client.hpp"

namespace morvik {

class Environment;
class SettingsStore;

struct HttpError {
  long status = 0;  // 0 when no response arrived
  std::string text;
  std::optional<std::string> server_code{};  // the `error` member of the backend's JSON error reply
};

// The backend's reply status checked: nothing for a 2xx status, else the error with the texts the
// player sees (a redirect is refused; the body's `error` member, when it has one, is the server's
// code).
[[nodiscard]] std::optional<HttpError> reply_status_error(long status, std::string_view body, const std::string& url);

// API_URL when set and valid UTF-8 (read on every request), else the built-in address; trailing
// slashes are dropped so that "{base}/api/..." never doubles them.
[[nodiscard]] std::string api_base_url(const Environment& env);
[[nodiscard]] std::string api_url(const Environment& env, std::string_view path);

// "?server={id}" when the active server differs from the backend's default (the first cached
// server), else "". A runtime key joins it as "runtime={key}".
[[nodiscard]] std::string server_query(SettingsStore& settings, std::optional<std::string_view> runtime = {});
// The server the query selects: the active server's id when it is not the backend's default.
[[nodiscard]] std::optional<std::string> selected_server_id(SettingsStore& settings);

// The backend's JSON replies, through the API client (which follows no redirect). A stop request
// abandons a GET at once.
[[nodiscard]] std::expected<nlohmann::json, HttpError> json_get(HttpClient& http, const std::string& url,
                                                                const HttpHeaders& headers,
                                                                std::chrono::milliseconds timeout,
                                                                std::stop_token stop = {});
[[nodiscard]] std::expected<nlohmann::json, HttpError> json_post(HttpClient& http, const std::string& url,
                                                                 const nlohmann::json& body, const HttpHeaders& headers,
                                                                 std::chrono::milliseconds timeout);

// A list endpoint's answer for the page: {ok: true, items: [...]} (an answer that is not an array
// gives no items), or {ok: false, error}.
[[nodiscard]] nlohmann::json list_answer(std::expected<nlohmann::json, HttpError> reply);

// https only, except plain http to this computer when that is allowed; an address of this
// computer only when allowed. The error is the text the player sees.
[[nodiscard]] std::expected<void, std::string> check_download_url(const std::string& url, LoopbackAccess loopback);

// Whether a request to `url` may carry the player's session (x-session, a bearer token): over
// HTTPS, or to a backend on this computer (the demo, the tests) — never in the clear elsewhere.
[[nodiscard]] bool may_carry_session(const std::string& url);

// Addresses of this computer may be downloaded from only when the backend itself runs here (the
// demo world and the tests); otherwise a news image or a redirect could reach the player's own
// services.
[[nodiscard]] LoopbackAccess download_loopback_access(const Environment& env);

using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// The error of a download that a stop request ended.
inline constexpr std::string_view kDownloadCancelled = "Pobieranie anulowane.";

struct DownloadRequest {
  std::string url{};
  std::filesystem::path target{};
  HttpHeaders headers{};
  DownloadProgress progress{};
  std::chrono::milliseconds timeout{3'600'000};  // the whole transfer
  std::optional<std::filesystem::path> partial{};  // where the body streams to; "{target}.part" unless given
  std::stop_token stop{};                          // a stop request aborts the transfer
  std::optional<std::uint64_t> max_bytes{};       // a longer body is abandoned (and removed)
  // The file's size when its publisher declared it (the manifest, the MO2 pin, the SKSE table): the
  // download is never longer, and it starts only when the disk has room for what is still to come.
  std::optional<std::uint64_t> expected_size{};
  std::chrono::seconds low_speed_window{30};       // abandoned when under 1 KiB/s for this long
  LoopbackAccess loopback = LoopbackAccess::refused;
  // The file's SHA-256 (lower-case hex), computed while the bytes arrive: the target gets its name
  // only when it matches; a mismatch leaves nothing behind.
  std::optional<std::string> sha256{};
  // A broken transfer keeps its partial file, and the next download of the same target continues
  // it with a Range request (starting afresh when the host sends the whole file instead). Meant
  // with `sha256`: the digest is what vouches for a file put together from two transfers.
  bool resume = false;
};

// The error of a download whose bytes do not match the expected SHA-256.
inline constexpr std::string_view kDownloadDigestMismatch = "Pobrany plik nie zgadza się z oczekiwaną sumą SHA-256.";

// Streams the body into the partial file and renames it to the target once complete, so a final
// name never holds a partial file. Progress is reported at most ten times a second, and always
// once the announced length has arrived. On failure (a stop request included) nothing is left behind.
// `http` is the download client (redirects followed, each hop checked).
[[nodiscard]] std::expected<void, std::string> download(HttpClient& http, const DownloadRequest& request);

// "{label}… {percent}% ({done} / {total} MB)", or "{label}… {done} MB" without a known total.
[[nodiscard]] std::string progress_line(std::string_view label, std::uint64_t done, std::optional<std::uint64_t> total);

}  // namespace morvik
