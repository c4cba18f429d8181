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

// The SHA-256 of a file that another thread or program is appending to, read behind the writer
// on a thread of its own: the writer says how far the file is written, and the digest is ready
// moments after the last byte. Reading back from the page cache costs what copying the bytes would,
// but not on the writer's thread.
class FileTailSha256 {
 public:
  FileTailSha256(const std::filesystem::path& file, std::uint64_t written);
  ~FileTailSha256();
  FileTailSha256(const FileTailSha256&) = delete;
  FileTailSha256& operator=(const FileTailSha256&) = delete;

  // The first `total` bytes of the file are written.
  void written(std::uint64_t total);
  // The file is about to be emptied and written from the start: what was read no longer counts.
  void restart();
  // The digest of the first `total` bytes, once all of them are read; nothing when the file could
  // not be read.
  [[nodiscard]] std::optional<std::string> finish(std::uint64_t total);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// A SHA-256 as the launcher's data writes it: 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

// Digests compare without regard to letter case.
[[nodiscard]] bool same_digest(std::string_view a, std::string_view b);

}  // namespace morvik
