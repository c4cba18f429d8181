#include "platform/http_exchange.hpp"

#include <algorithm>
#include <utility>

namespace morvik {
namespace {

bool is_clean_header_text(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

std::string mebibytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

bool is_redirect_status(long status) { return status >= 300 && status <= 399; }
bool is_success_status(long status) { return status >= 200 && status <= 299; }

HttpFailure no_response(std::string message) {
  return HttpFailure{HttpFailure::Stage::no_response, 0, std::move(message)};
}

HttpFailure failure_after_status(long status, bool following_redirects, std::string message) {
  const long final_status = following_redirects && is_redirect_status(status) ? 0 : status;
  return HttpFailure{is_success_status(final_status) ? HttpFailure::Stage::body : HttpFailure::Stage::no_response,
                     final_status, std::move(message)};
}

std::optional<HttpFailure> refused_header(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_clean_header_text(name) || !is_clean_header_text(value) || name.find(':') != std::string::npos) {
      // The value may be a secret: only the header's name is told.
      return no_response("refused to send header " + (is_clean_header_text(name) ? name : "?") +
                         ": it holds a control character");
    }
  }
  return std::nullopt;
}

std::string too_large_text(const HttpRequest& request) {
  return "the answer is larger than " + mebibytes(request.max_body_bytes.value_or(0));
}

std::string exception_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

BodyIntake::Verdict BodyIntake::take(std::string_view chunk, long status, std::optional<std::uint64_t> total) {
  if (m_following && is_redirect_status(status)) return Verdict::go_on;  // a hop, never the answer
  m_counted += chunk.size();
  if (m_request.max_body_bytes && m_counted > *m_request.max_body_bytes && is_success_status(status)) {
    return Verdict::too_large;
  }
  if (m_request.on_body) {
    if (!is_success_status(status)) return Verdict::go_on;
    if (!std::exchange(m_status_told, true) && m_request.on_status) m_request.on_status(status);
    return m_request.on_body(chunk, total) ? Verdict::go_on : Verdict::receiver_stopped;
  }
  m_body.append(chunk);
  return Verdict::go_on;
}

}  // namespace morvik
