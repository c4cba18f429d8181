#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/environment.hpp"
#include "platform/local_ipc.hpp"

namespace morvik {
namespace {

using SteadyClock = std::chrono::steady_clock;

int remaining_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

class UnixSocketChannel final : public LocalChannel {
 public:
  explicit UnixSocketChannel(int fd) : m_fd(fd) {}
  ~UnixSocketChannel() override { ::close(m_fd); }
  UnixSocketChannel(const UnixSocketChannel&) = delete;
  UnixSocketChannel& operator=(const UnixSocketChannel&) = delete;

  bool write_all(std::string_view bytes, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    while (!bytes.empty()) {
      const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(m_fd, POLLOUT, deadline)) return false;
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }

  std::optional<std::string> read_exact(std::size_t size, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    std::string out(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const ssize_t got = ::recv(m_fd, out.data() + have, size - have, 0);
      if (got > 0) {
        have += static_cast<std::size_t>(got);
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(m_fd, POLLIN, deadline)) return std::nullopt;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        return std::nullopt;  // end of stream or a broken connection
      }
    }
    return out;
  }

 private:
  int m_fd;
};

// A connection to the socket at `path`, kept only when the program serving it runs as this user:
// a socket in a shared folder such as /tmp could have been put there by anyone.
std::unique_ptr<LocalChannel> connect_own_socket(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return nullptr;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  auto channel = std::make_unique<UnixSocketChannel>(fd);
  // A listener whose queue is full answers EAGAIN at once instead of holding the caller.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return nullptr;
    if (!wait_ready(fd, POLLOUT, SteadyClock::now() + timeout)) return nullptr;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return nullptr;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return nullptr;
  return channel;
}

}  // namespace

std::vector<std::filesystem::path> discord_ipc_dirs(const Environment& env) {
  if (auto dir = env.get("MORVIK_DISCORD_IPC_DIR"); dir && !dir->empty()) return {std::filesystem::path(*dir)};
  std::vector<std::filesystem::path> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (auto value = env.get(name); value && !value->empty()) bases.emplace_back(*value);
  }
  bases.emplace_back("/tmp");
  std::vector<std::filesystem::path> dirs;
  for (const auto& base : bases) {
    for (const auto& dir : {base, base / "app" / "com.discordapp.Discord", base / "snap.discord"}) {
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
  }
  return dirs;
}

std::unique_ptr<LocalChannel> open_discord_ipc(const Environment& env, std::chrono::milliseconds timeout) {
  for (const auto& dir : discord_ipc_dirs(env)) {
    for (int n = 0; n < 10; ++n) {
      if (auto channel = connect_own_socket(dir / ("discord-ipc-" + std::to_string(n)), timeout)) return channel;
    }
  }
  return nullptr;
}

}  // namespace morvik
