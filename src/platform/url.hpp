#pragma once

#include <expected>
#include <string>

namespace morvik {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
};

// Parses an absolute URL; the error is the parser's own text.
[[nodiscard]] std::expected<UrlParts, std::string> parse_url(const std::string& url);

}  // namespace morvik
