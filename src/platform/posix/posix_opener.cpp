#include "platform/posix/posix_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace morvik {

namespace {

// How long xdg-open is given to say that it failed. Most desktops hand the target over at once;
// one that keeps xdg-open running until the window closes is taken as a success.
constexpr int kVerdictWaitMs = 1500;

// xdg-open's documented exit statuses.
std::string xdg_open_failure(int code) {
  switch (code) {
    case 1: return "xdg-open: error in command line syntax";
    case 2: return "xdg-open: one of the files passed on the command line did not exist";
    case 3: return "xdg-open: a required tool could not be found";
    case 4: return "xdg-open: the action failed";
    default: return "xdg-open: exit status " + std::to_string(code);
  }
}

}  // namespace

std::expected<void, std::string> XdgOpener::open(const std::string& target) {
  // An argument that starts with "-" would be read as an option; callers pass web addresses and
  // absolute paths only.
  if (target.empty() || target.front() == '-') return std::unexpected("xdg-open: refused to open \"" + target + "\"");
  // The target travels as one argument vector entry: no shell ever parses it.
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  // The handler's chatter must not reach our standard streams: the headless runner's standard
  // output carries JSON lines only.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nor may a long-lived browser hold on to the launcher's open files (logs, partial downloads).
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("xdg-open: " + std::string(std::strerror(rc)));
  // Wait a moment for xdg-open's verdict, so that "no handler" reaches the player.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ready{pidfd, POLLIN, 0};
    const int got = ::poll(&ready, 1, kVerdictWaitMs);
    ::close(pidfd);
    int status = 0;
    if (got > 0 && ::waitpid(pid, &status, 0) == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return std::unexpected(WIFEXITED(status) ? xdg_open_failure(WEXITSTATUS(status)) : "xdg-open: ended by a signal");
    }
  }
  // Still running: reap it whenever it ends, without making the caller wait longer.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace morvik
