// Two MO2 hot paths, each run once per call and timed by bench/mo2.sh beside its anchor:
//   mo2_bench extract <7zz> <archive> <destination>   the 7-Zip runner (listing check + extraction)
//   mo2_bench fingerprint <base>                       the binaries fingerprint of an instance
#include <chrono>
#include <cstdio>
#include <string>

#include "mo2/mo2_instance.hpp"
#include "mo2/seven_zip.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto start = std::chrono::steady_clock::now();
  if (mode == "extract" && argc == 5) {
    const auto done = morvik::extract_archive(morvik::SevenZip{.program = argv[2]}, argv[3], argv[4], {});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 1;
    }
  } else if (mode == "fingerprint" && argc == 3) {
    const auto print = morvik::binaries_fingerprint(argv[2]);
    std::fprintf(stderr, "%llu files, %llu bytes\n", static_cast<unsigned long long>(print.count),
                 static_cast<unsigned long long>(print.size));
  } else {
    std::fprintf(stderr, "usage: mo2_bench extract <7zz> <archive> <destination> | fingerprint <base>\n");
    return 2;
  }
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", ms);
  return 0;
}
