#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "platform/process_list.hpp"

namespace morvik {
namespace {

// The first argument of one process: read from its `cmdline`, which holds the arguments each
// ended by a zero byte. Kernel threads have none. The program name comes first, so one read of a
// few KiB holds it whole but for a path longer than that, which no game folder has.
std::string_view first_argument(int dir_fd, const char* pid_name, std::array<char, 4096>& buffer) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/cmdline", pid_name);
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return {};
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  return text.substr(0, text.find('\0'));
}

class ProcfsProcessList final : public ProcessList {
 public:
  explicit ProcfsProcessList(std::filesystem::path root) : m_root(std::move(root)) {}

  [[nodiscard]] std::expected<std::vector<int>, std::string> find(std::string_view image) const override {
    DIR* dir = ::opendir(m_root.c_str());
    if (dir == nullptr) return std::unexpected("cannot read the process list: " + std::string(std::strerror(errno)));
    const int dir_fd = ::dirfd(dir);
    std::vector<int> found;
    std::array<char, 4096> buffer{};
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      int pid = 0;
      const auto end = name + std::strlen(name);
      const auto [last, ec] = std::from_chars(name, end, pid);
      if (ec != std::errc() || last != end || pid <= 0) continue;  // not a process folder
      if (same_program_name(program_base_name(first_argument(dir_fd, name, buffer)), image)) found.push_back(pid);
    }
    ::closedir(dir);
    return found;
  }

 private:
  std::filesystem::path m_root;
};

}  // namespace

std::unique_ptr<ProcessList> make_procfs_process_list(std::filesystem::path root) {
  return std::make_unique<ProcfsProcessList>(std::move(root));
}

std::unique_ptr<ProcessList> make_system_process_list() { return make_procfs_process_list("/proc"); }

}  // namespace morvik
