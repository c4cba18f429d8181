#include "common/random.hpp"

#include "common/crypto.hpp"

#include <vector>

namespace morvik {

std::optional<std::string> secure_random_bytes(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!crypto::random_fill(raw.data(), bytes)) return std::nullopt;
  return raw;
}

namespace {

// RFC 4648 encoding with the given alphabet; `pad` fills the last group up with "=".
std::string base64_with(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[b0 >> 2];
    out += alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
    out += alphabet[b2 & 0x3F];
  }
  if (bytes.size() - i == 1) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    out += alphabet[b0 >> 2];
    out += alphabet[(b0 & 0x03) << 4];
    if (pad) out += "==";
  } else if (bytes.size() - i == 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    out += alphabet[b0 >> 2];
    out += alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += alphabet[(b1 & 0x0F) << 2];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  return base64_with(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64(std::string_view bytes) {
  return base64_with(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Base64: długość nie jest wielokrotnością 4"));
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int v[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < 4 - padding; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return std::unexpected("Base64: niedozwolony znak na pozycji " + std::to_string(i + k + 1));
    }
    // The bits that padding leaves over must be zero, or two texts would decode to the same bytes.
    if ((padding == 2 && (v[1] & 0x0F) != 0) || (padding == 1 && (v[2] & 0x03) != 0)) {
      return std::unexpected(std::string("Base64: niezerowe bity przed dopełnieniem"));
    }
    out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    if (padding < 2) out += static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
    if (padding < 1) out += static_cast<char>(((v[2] & 0x03) << 6) | v[3]);
  }
  return out;
}

std::optional<std::string> secure_random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!crypto::random_fill(raw.data(), bytes)) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (const unsigned char byte : raw) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace morvik
