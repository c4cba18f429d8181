// The archive reader takes the player's BSA files as they are, damaged or not. Each input is
// written as an archive and asked for a few members (the kinds of names the mesh patch table uses,
// in mixed case); the sanitizers watch every read, and a member read must never exceed the limits.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/bsa_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("bsa_fuzz_" + std::to_string(::getpid()) + ".bsa");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static const std::vector<std::string> asked = {"Meshes/Armor/Plate.nif", "a\\b.nif", "x.dds"};
  const auto read = morvik::read_bsa_members(file, asked);
  if (read) {
    if (read->size() != asked.size()) std::abort();
    std::uint64_t total = 0;
    for (const auto& member : *read) total += member.size();
    if (total > (128u << 20)) std::abort();
  }
  return 0;
}
