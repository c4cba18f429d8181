// URLs as the launcher reads them on Windows, where there is no libcurl: the same parts and the
// same normalised text as the Linux build's parser gives for the URLs the launcher meets, so a
// redirect guard or an origin check decides alike on both systems. WinHttpCrackUrl is no help
// here: it neither normalises nor reads the numeric IPv4 forms that the loopback checks must see
// through.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "platform/url.hpp"

namespace morvik {
namespace {

constexpr std::string_view kBadPort = "Port number was not a decimal number between 0 and 65535";
constexpr std::string_view kNoHost = "No host part in the URL";

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool has_control(std::string_view text) {
  for (const char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_host(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Spaces and bytes outside ASCII are encoded, as browsers do; everything else is sent as written.
std::string encode(std::string_view text, std::string_view space) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += space;
    } else if (byte >= 0x80) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// "/a/./b/../c" is "/a/c": the path a server sees is the one a guard was shown.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  std::size_t start = 1;  // the path starts with '/'
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing_slash = last;
    } else {
      kept.push_back(segment);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    out += '/';
    out += segment;
  }
  if (trailing_slash || out.empty()) out += '/';
  return out;
}

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty() || part.size() > 12) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// "2130706433", "0x7f.1" and "127.1" all name 127.0.0.1; they are written out in the usual form
// so that what decides about a host (this machine or not) sees the address the socket will use.
std::optional<std::string> normalised_ipv4(std::string_view host) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const auto number = ipv4_number(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!number || parts.size() == 4) return std::nullopt;
    parts.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint64_t address = 0;
  const std::size_t leading = parts.size() - 1;
  for (std::size_t i = 0; i < leading; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t room = std::uint64_t{1} << (8 * (4 - leading));
  if (parts.back() >= room) return std::nullopt;
  address |= parts.back();
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool is_ipv6_literal(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  if (scheme == "ftps") return "990";
  return "";
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(const std::string& url) {
  const std::string_view text(url);
  std::size_t colon = 0;
  while (colon < text.size() && colon <= 40 &&
         (is_alnum(text[colon]) || text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == 0 || colon > 40 || colon == text.size() || text[colon] != ':') {
    return std::unexpected(std::string("Bad scheme"));
  }
  const std::string scheme = ascii_lower(text.substr(0, colon));
  std::size_t at = colon + 1;
  std::size_t slashes = 0;
  while (at < text.size() && text[at] == '/') ++at, ++slashes;
  if (slashes < 1 || slashes > 3) return std::unexpected(std::string("Unsupported number of slashes following scheme"));
  // A file URL names no host: "file:///x" has none, not the host "x".
  if (scheme == "file" && slashes != 2) return std::unexpected(std::string(kNoHost));

  const std::size_t authority_end = std::min(text.find_first_of("/?#", at), text.size());
  std::string_view authority = text.substr(at, authority_end - at);
  std::string_view rest = text.substr(authority_end);

  std::optional<std::string_view> user;
  if (const std::size_t sign = authority.find('@'); sign != std::string_view::npos) {
    user = authority.substr(0, sign);
    authority.remove_prefix(sign + 1);
    if (has_control(*user)) return std::unexpected(std::string("Bad user"));
  }

  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool ipv6 = false;
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("Bad IPv6 address"));
    host_text = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string(kBadPort));
      port_text = after.substr(1);
    }
    std::string_view inner = host_text.substr(1, host_text.size() - 2);
    // A zone ("%25eth0") stays in the URL but is no part of the address.
    if (const std::size_t zone = inner.find('%'); zone != std::string_view::npos) {
      const std::string_view id = inner.substr(zone);
      if (!id.starts_with("%25") || id.size() == 3 || has_control(id)) {
        return std::unexpected(std::string("Bad IPv6 address"));
      }
      inner = inner.substr(0, zone);
    }
    host = ascii_lower(inner);
    if (!is_ipv6_literal(host)) return std::unexpected(std::string("Bad IPv6 address"));
    ipv6 = true;
  } else {
    if (const std::size_t port_colon = authority.find(':'); port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
  }

  std::string port;
  if (port_text && !port_text->empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    if (error != std::errc() || end != port_text->data() + port_text->size() || value > 65535 ||
        !(port_text->front() >= '0' && port_text->front() <= '9')) {
      return std::unexpected(std::string(kBadPort));
    }
    port = std::to_string(value);
  }

  std::string written_host;
  if (ipv6) {
    written_host = std::string(host_text);
  } else {
    written_host = decode_host(host_text);
    if (written_host.empty()) return std::unexpected(std::string(kNoHost));
    for (const char c : written_host) {
      if (is_control(c) || std::string_view(" /:#?!@{}[]\\$'\"^`*<>=;,+&()%").find(c) != std::string_view::npos) {
        return std::unexpected(std::string("Bad hostname"));
      }
    }
    if (auto numeric = normalised_ipv4(written_host)) written_host = std::move(*numeric);
    host = ascii_lower(written_host);
  }
  if (scheme == "file" && host.empty()) return std::unexpected(std::string(kNoHost));

  std::string_view fragment;
  bool has_fragment = false;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = !fragment.empty();
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (has_control(rest)) return std::unexpected(std::string("Bad path"));
  if (has_control(query)) return std::unexpected(std::string("Bad query"));
  if (has_control(fragment)) return std::unexpected(std::string("Bad fragment"));

  std::string normalised = scheme + "://";
  if (user) normalised += std::string(*user) + "@";
  normalised += written_host;
  if (!port.empty()) normalised += ":" + port;
  const std::string path = rest.empty() ? std::string("/") : encode(rest, "%20");
  normalised += remove_dot_segments(path);
  if (!query.empty()) normalised += "?" + encode(query, "+");
  if (has_fragment) normalised += "#" + std::string(fragment);

  const bool explicit_port = !port.empty();
  return UrlParts{std::move(normalised), scheme, std::move(host),
                  explicit_port ? std::move(port) : std::string(default_port(scheme)), explicit_port,
                  user.has_value()};
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace morvik
