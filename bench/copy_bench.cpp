// The game copy's file copy on a generated game tree (bench/copy.sh times it beside cp -r).
//   copy_bench <source game> <copy>   copies the vanilla files and prints how many it copied
#include <cstdio>

#include "game/isolated_copy.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_bench <source game> <copy>\n");
    return 2;
  }
  const auto files = morvik::vanilla_files(argv[1]);
  const auto done = morvik::copy_vanilla_files({.source = argv[1], .copy = argv[2], .files = files});
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  std::printf("%zu files\n", files.size());
  return 0;
}
