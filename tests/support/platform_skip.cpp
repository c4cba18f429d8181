#include "support/platform_skip.hpp"

#include "common/path_text.hpp"
#include "support/temp_dir.hpp"

namespace morvik::test {

std::filesystem::path seven_zip_program() {
#ifdef _WIN32
  // The build names it as the build machine sees it; Wine's drive for that is the current one.
  return std::filesystem::absolute(path_from_utf8(MORVIK_TEST_SEVEN_ZIP));
#else
  return "7zz";
#endif
}

std::filesystem::path xdelta3_program() {
#ifdef _WIN32
  return seven_zip_program().parent_path() / "xdelta3.exe";
#else
  return "xdelta3";
#endif
}

std::string tools_path() {
#ifdef _WIN32
  return path_to_utf8(seven_zip_program().parent_path()) + ";C:\\windows\\system32;C:\\windows";
#else
  return "/usr/bin:/bin";
#endif
}

void write_recorder(const std::filesystem::path& program, const std::filesystem::path& record) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  std::string child = MORVIK_WIN_CHILD;
  if (child.starts_with('/')) child = "Z:" + child;  // a cross build names it by its Linux path
  fs::create_directories(program.parent_path());
  fs::copy_file(path_from_utf8(child), program, fs::copy_options::overwrite_existing);
  write_file(fs::path(program) += ".record", path_to_utf8(record));
#else
  const std::string partial = record.string() + ".tmp";
  write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$PWD\" \"$*\" > '" + partial + "' && mv -f '" + partial + "' '" +
                          record.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
#endif
}

}  // namespace morvik::test
