#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB blocks; nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> sha256_file(const std::filesystem::path& file);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// SHA-1 names cache files after their address; it is not used for anything that must resist forgery.
[[nodiscard]] std::string sha1_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces (a download being written).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // Starts over, as if nothing had been given.
  void reset();
  // Lower-case hexadecimal; nothing when the digest could not be computed.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// A SHA-256 as the launcher's data writes it: 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

// Digests compare without regard to letter case.
[[nodiscard]] bool same_digest(std::string_view a, std::string_view b);

}  // namespace morvik
