#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "platform/game_window.hpp"
#include "platform/process_list.hpp"

namespace morvik {
namespace {

class PidfdProcess final : public WatchedProcess {
 public:
  explicit PidfdProcess(int fd) : m_fd(fd) {}
  ~PidfdProcess() override { ::close(m_fd); }
  PidfdProcess(const PidfdProcess&) = delete;
  PidfdProcess& operator=(const PidfdProcess&) = delete;

  bool wait_end(std::chrono::milliseconds timeout) override {
    pollfd entry{.fd = m_fd, .events = POLLIN, .revents = 0};
    const auto ms = timeout.count() < 0 ? 0 : timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
    int ready;
    do {
      ready = ::poll(&entry, 1, ms);
    } while (ready < 0 && errno == EINTR);
    // A poll that fails cannot tell; it still takes its time, so a caller's loop never spins.
    if (ready < 0) std::this_thread::sleep_for(timeout);
    return ready > 0;
  }

  ExitRead exit_code() override {
    if (!wait_end(std::chrono::milliseconds(0))) return ExitRead{.state = ExitRead::State::running};
    // WNOWAIT leaves a child of ours to whoever started it: its status is only looked at. Only
    // the low 8 bits of an exit code reach Linux (Wine passes a Windows crash code on cut down).
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_fd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0 || info.si_code != CLD_EXITED) {
      return ExitRead{.state = ExitRead::State::unknown};
    }
    return ExitRead{.state = ExitRead::State::exited, .code = static_cast<std::uint32_t>(info.si_status)};
  }

 private:
  int m_fd;
};

class ProcfsGameWindow final : public GameWindow {
 public:
  ProcfsGameWindow(const ProcessList& processes, std::string image) : m_processes(processes), m_image(std::move(image)) {}

  std::expected<std::optional<std::uint32_t>, std::string> find() const override {
    auto found = m_processes.find(m_image);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(found->front()));
  }

  std::unique_ptr<WatchedProcess> open(std::uint32_t pid) const override {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return nullptr;
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return nullptr;
    return std::make_unique<PidfdProcess>(static_cast<int>(fd));
  }

  CursorRelease release_cursor() override { return CursorRelease{.released = true, .moved = true}; }

 private:
  const ProcessList& m_processes;
  std::string m_image;
};

}  // namespace

std::unique_ptr<GameWindow> make_game_window(const ProcessList& processes, std::string image) {
  return std::make_unique<ProcfsGameWindow>(processes, std::move(image));
}

}  // namespace morvik
