#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace morvik::crypto {

// The system's digests and secure generator: OpenSSL's libcrypto on Linux, BCrypt on Windows.
enum class Algorithm { sha1, sha256 };

class Hash {
 public:
  explicit Hash(Algorithm algorithm = Algorithm::sha256);
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal; nothing when any step failed. The object is spent afterwards.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Fills `size` bytes from the cryptographically secure generator; false when it fails.
[[nodiscard]] bool random_fill(void* data, std::size_t size);

// Lower-case hexadecimal of `size` bytes.
[[nodiscard]] std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace morvik::crypto
