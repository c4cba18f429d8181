#include <windows.h>
#include <tlhelp32.h>

#include <charconv>
#include <fstream>
#include <system_error>

#include "platform/process_list.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

// One snapshot of the running processes per query: no `tasklist` child program, no console window.
class SnapshotProcessList final : public ProcessList {
 public:
  [[nodiscard]] std::expected<std::vector<int>, std::string> find(std::string_view image) const override {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
      return std::unexpected("cannot read the process list: " + win32::system_error_text(::GetLastError()));
    }
    std::vector<int> found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more != FALSE; more = ::Process32NextW(snapshot, &entry)) {
      if (same_program_name(win32::narrow(entry.szExeFile), image)) found.push_back(static_cast<int>(entry.th32ProcessID));
    }
    const DWORD error = ::GetLastError();
    ::CloseHandle(snapshot);
    if (error != ERROR_NO_MORE_FILES && found.empty() && error != ERROR_SUCCESS) {
      return std::unexpected("cannot read the process list: " + win32::system_error_text(error));
    }
    return found;
  }
};

// A procfs-like folder tree (tests build one): "{pid}/cmdline" holding the arguments, each ended
// by a zero byte.
class FolderProcessList final : public ProcessList {
 public:
  explicit FolderProcessList(std::filesystem::path root) : m_root(std::move(root)) {}

  [[nodiscard]] std::expected<std::vector<int>, std::string> find(std::string_view image) const override {
    std::error_code ec;
    std::filesystem::directory_iterator it(m_root, ec);
    if (ec) return std::unexpected("cannot read the process list: " + ec.message());
    std::vector<int> found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      int pid = 0;
      const auto [last, parse] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (parse != std::errc() || last != name.data() + name.size() || pid <= 0) continue;
      std::ifstream in(it->path() / "cmdline", std::ios::binary);
      std::string first;
      std::getline(in, first, '\0');
      if (same_program_name(program_base_name(first), image)) found.push_back(pid);
    }
    return found;
  }

 private:
  std::filesystem::path m_root;
};

}  // namespace

std::unique_ptr<ProcessList> make_system_process_list() { return std::make_unique<SnapshotProcessList>(); }

std::unique_ptr<ProcessList> make_procfs_process_list(std::filesystem::path root) {
  return std::make_unique<FolderProcessList>(std::move(root));
}

}  // namespace morvik
