#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvik::test {

// What a synthetic Windows executable carries. The image has no code: it is only good for readers of
// its headers and resources, such as the game version check.
struct PeOptions {
  enum class Bits { pe32, pe32_plus };

  Bits bits = Bits::pe32_plus;
  // The file version (major, minor, build, revision); none leaves out the version resource entirely.
  std::optional<std::array<std::uint16_t, 4>> version = std::array<std::uint16_t, 4>{1, 6, 1170, 0};
  // Zero bytes at the start of the version resource, ahead of the VS_VERSIONINFO block.
  std::uint32_t padding_before_version = 0;
  // Empty sections placed ahead of .rsrc, so that readers must really search the section table.
  int sections_before_resources = 0;
};

// File offsets of the parts of an image, for tests that cut or corrupt it.
struct PeLayout {
  std::uint64_t pe_header = 0;  // "PE\0\0" and the file header
  std::uint64_t optional_header = 0;
  std::uint64_t resource_directory_entry = 0;  // the optional header's RVA/size pair for resources
  std::uint64_t section_table = 0;
  std::uint64_t resource_section = 0;  // raw data of .rsrc, which starts with the root directory
  std::uint32_t resource_section_rva = 0;
  // The fields below are 0 for an image without a version resource.
  std::uint64_t version_name_directory = 0;      // type 16 → its names
  std::uint64_t version_language_directory = 0;  // name 1 → its languages
  std::uint64_t version_data_entry = 0;
  std::uint64_t version_data = 0;       // start of the resource data, padding included
  std::uint64_t version_signature = 0;  // the VS_FIXEDFILEINFO signature 0xFEEF04BD
  std::uint64_t image_size = 0;
};

[[nodiscard]] PeLayout pe_layout(const PeOptions& options);
[[nodiscard]] std::string build_pe_image(const PeOptions& options);
void write_pe_image(const std::filesystem::path& path, const PeOptions& options);

// Little-endian overwrites inside a built image, for corrupt variants.
void put_le16(std::string& image, std::uint64_t at, std::uint16_t value);
void put_le32(std::string& image, std::uint64_t at, std::uint32_t value);

}  // namespace morvik::test
