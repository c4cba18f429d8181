#pragma once

#include <filesystem>
#include <string_view>

namespace morvik::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, std::string_view content);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// remove_all for a folder a program just ran in: Windows keeps a process's working folder from
// being deleted, and under Wine the hold can outlast the process by a moment, so this tries again
// for up to two seconds before it throws as remove_all does.
void remove_tree(const std::filesystem::path& path);

}  // namespace morvik::test
