// Writes a few well-formed images into a folder, a starting corpus for exe_version_fuzz.
//   make_pe_seeds <folder>

#include <cstdio>
#include <filesystem>

#include "support/pe_builder.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_pe_seeds <folder>\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  using morvik::test::PeOptions;
  PeOptions pe64;
  PeOptions pe32;
  pe32.bits = PeOptions::Bits::pe32;
  PeOptions unversioned;
  unversioned.version.reset();
  PeOptions later_section;
  later_section.sections_before_resources = 2;
  int n = 0;
  for (const auto& options : {pe64, pe32, unversioned, later_section}) {
    morvik::test::write_pe_image(folder / ("seed" + std::to_string(n++) + ".exe"), options);
  }
  return 0;
}
