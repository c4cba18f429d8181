#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

// The system's list of running programs, asked by program file name ("SkyrimSE.exe"). A name is
// compared without regard to letter case, as Windows compares image names.
class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // The ids of the running processes whose program is named `image`; an error when the list
  // itself cannot be read (a process that ends while the list is read is simply not in it).
  [[nodiscard]] virtual std::expected<std::vector<int>, std::string> find(std::string_view image) const = 0;
};

// The last part of a program path, split on both '/' and '\' so that the Windows paths that Wine
// programs carry match as well.
[[nodiscard]] std::string_view program_base_name(std::string_view path);

// The system's own list: a snapshot of the running processes on Windows (no child program per
// query), /proc on Linux.
[[nodiscard]] std::unique_ptr<ProcessList> make_system_process_list();

// The list read from a procfs tree: the first command-line argument of every process under
// `root` ("/proc" for the system; tests give a folder of their own).
[[nodiscard]] std::unique_ptr<ProcessList> make_procfs_process_list(std::filesystem::path root = "/proc");

// Program names compared as Windows compares them (without regard to case).
[[nodiscard]] bool same_program_name(std::string_view a, std::string_view b);

}  // namespace morvik
