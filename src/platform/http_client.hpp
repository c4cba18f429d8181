#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether a request may reach this machine's own services (127.0.0.0/8, ::1, 0.0.0.0). Addresses
// that come from outside (news images, downloads) may not, unless the backend itself runs on this
// machine; the check is made on the address actually connected to, so "localhost",
// "2130706433" and a redirect all count.
enum class LoopbackAccess { allowed, refused };

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  std::optional<std::string> body{};
  std::chrono::milliseconds timeout{10'000};  // the whole exchange, body included
  // When set, a 2xx body is handed over chunk by chunk (with the announced total length, if any)
  // instead of being collected; other statuses' bodies are dropped. Returning false aborts.
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_body{};
  // Called once with the final 2xx status, before its first body chunk reaches `on_body` (a 206
  // partial answer tells a resumed download to append).
  std::function<void(long status)> on_status{};
  // A stop request aborts the exchange within a moment, even while no byte is arriving.
  std::stop_token stop{};
  // The most body bytes taken (counted after decompression, so a compressed bomb stops here too).
  std::optional<std::uint64_t> max_body_bytes{};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_window` is abandoned.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{30};
  LoopbackAccess loopback = LoopbackAccess::allowed;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when the request streamed its body through on_body
  std::optional<std::uint64_t> content_length;
};

struct HttpFailure {
  enum class Stage {
    no_response,  // connection, TLS, time-out or a refused redirect before any final status
    body,         // the final status arrived, then reading the body failed or was aborted
  };
  Stage stage = Stage::no_response;
  long status = 0;      // the final status when one arrived before the failure, else 0
  std::string message;  // the HTTP library's own description
};

// Decides whether a redirect target may be followed; the error becomes the request's failure text.
using RedirectGuard = std::function<std::expected<void, std::string>(const std::string& url, LoopbackAccess loopback)>;

// True for an address of this machine: 127.0.0.0/8, ::1, an IPv4-mapped loopback, 0.0.0.0 or ::.
[[nodiscard]] bool is_loopback_address(std::string_view ip);

struct HttpClientConfig {
  std::string user_agent;
  bool follow_redirects = false;
  int max_redirects = 10;
  RedirectGuard redirect_guard;  // consulted before every followed hop
  std::string ca_file;           // certificates to trust instead of the system's (tests' own hosts)
};

// One shared, thread-safe HTTP client with TLS verification on.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  [[nodiscard]] virtual std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request) = 0;
};

// The system's HTTP client: libcurl on Linux, WinHTTP on Windows.
[[nodiscard]] std::unique_ptr<HttpClient> make_http_client(HttpClientConfig config);

}  // namespace morvik
