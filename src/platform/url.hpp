#pragma once

#include <expected>
#include <string>

namespace morvik {

struct UrlParts {
  std::string url;     // normalised: spaces percent-encoded (as browsers do), the rest as given
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
  bool explicit_port = false;
  bool user_info = false;  // a user name or a password is given
};

// Parses an absolute URL; the error is the parser's own text.
[[nodiscard]] std::expected<UrlParts, std::string> parse_url(const std::string& url);

// True when both URLs share scheme, host and port.
[[nodiscard]] bool same_origin(const UrlParts& a, const UrlParts& b);

}  // namespace morvik
