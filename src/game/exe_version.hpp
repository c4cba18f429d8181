#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace morvik {

// Random access to the bytes of an executable; every read is exact or fails.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// An executable already in memory (tests, fuzzing). The bytes must outlive this view.
class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> m_bytes;
};

// The file version of a Windows executable as "a.b.c.d", taken from the fixed part of its version
// resource. Only the headers, the section table, the resource directories and at most 64 KiB of the
// version resource are read. None for anything that is not a readable PE image with such a resource.
[[nodiscard]] std::optional<std::string> exe_version_of(const ByteSource& bytes);

// The same for a file on disk. The bytes are read directly, so it works on every platform and never
// asks the system's version service (which would also load the image).
[[nodiscard]] std::optional<std::string> exe_file_version(const std::filesystem::path& exe);

}  // namespace morvik
