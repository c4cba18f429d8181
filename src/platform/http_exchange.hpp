#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

// What the libcurl and the WinHTTP client decide alike about one exchange: the same rules and the
// same texts on Linux and Windows, whichever library carries the bytes.

namespace morvik {

inline constexpr std::string_view kLoopbackRefusedText = "refused to connect to an address of this computer";
inline constexpr std::string_view kTimedOutText = "Operation timed out";

[[nodiscard]] bool is_redirect_status(long status);
[[nodiscard]] bool is_success_status(long status);

// A failure before any final answer: the connection, TLS, the time-out, a refused redirect or header.
[[nodiscard]] HttpFailure no_response(std::string message);

// The failure of an exchange cut short after `status` arrived (0: none yet). Only a broken
// successful body counts as an answer being read; a redirect that was being followed never was the
// answer.
[[nodiscard]] HttpFailure failure_after_status(long status, bool following_redirects, std::string message);

// Why the request's headers may not be sent, or nothing when they may: a header line from values
// that hold a line end would smuggle a header of its own.
[[nodiscard]] std::optional<HttpFailure> refused_header(const HttpHeaders& headers);

// The failure text of an answer past request.max_body_bytes.
[[nodiscard]] std::string too_large_text(const HttpRequest& request);

// The text of an exception that our own callback raised.
[[nodiscard]] std::string exception_text(const std::exception_ptr& fault);

// The body of one exchange, chunk by chunk as the library hands it over, taken as the request asks:
// a redirect being followed has its body dropped, the cap counts what is kept, a streamed request
// hears its final status once and then every chunk of a 2xx answer (other statuses' bodies are
// dropped), and anything else is collected into body().
class BodyIntake {
 public:
  enum class Verdict {
    go_on,
    too_large,         // past request.max_body_bytes: the exchange ends with too_large_text
    receiver_stopped,  // request.on_body returned false
  };

  BodyIntake(const HttpRequest& request, bool following_redirects)
      : m_request(request), m_following(following_redirects) {}

  // One chunk of an answer with status `status` and the announced total length, if any. Whatever
  // request.on_status or request.on_body throws comes out of here.
  [[nodiscard]] Verdict take(std::string_view chunk, long status, std::optional<std::uint64_t> total);

  // The bytes counted against the cap: everything but a followed redirect's body.
  [[nodiscard]] std::uint64_t counted() const { return m_counted; }
  [[nodiscard]] std::string& body() { return m_body; }

 private:
  const HttpRequest& m_request;
  bool m_following;
  std::uint64_t m_counted = 0;
  bool m_status_told = false;
  std::string m_body;
};

}  // namespace morvik
