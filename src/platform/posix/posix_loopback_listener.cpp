#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/loopback_listener.hpp"
#include "platform/loopback_request.hpp"

namespace morvik {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool wait_readable(int fd, int timeout_ms) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, timeout_ms) > 0;
}

}  // namespace

LoopbackListener::Connection::~Connection() {
  if (m_fd >= 0) ::close(m_fd);
}

LoopbackListener::Connection::Connection(Connection&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_request(std::move(other.m_request)) {}

void LoopbackListener::Connection::answer(std::string_view bytes) {
  while (!bytes.empty() && m_fd >= 0) {
    const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

LoopbackListener::~LoopbackListener() {
  if (m_fd >= 0) ::close(m_fd);
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_port(other.m_port) {}

std::expected<LoopbackListener, std::string> LoopbackListener::open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    const std::string error = std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return LoopbackListener(fd, ntohs(address.sin_port));
}

std::optional<LoopbackListener::Connection> LoopbackListener::next(SteadyClock::time_point deadline,
                                                                   const std::stop_token& stop,
                                                                   std::chrono::milliseconds read_timeout) {
  while (!stop.stop_requested() && SteadyClock::now() < deadline) {
    if (!wait_readable(m_fd, loopback_wait_ms(deadline))) continue;
    const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    // The request line must arrive whole within the read time-out; a silent connection is dropped.
    const LoopbackConnectionIo io{
        .wait_readable = [client](int timeout_ms) { return wait_readable(client, timeout_ms); },
        .receive = [client](char* buffer, std::size_t most) -> long {
          const ssize_t got = ::recv(client, buffer, most, 0);
          return got <= 0 ? -1 : static_cast<long>(got);
        }};
    auto request = read_request_start(io, std::min(deadline, SteadyClock::now() + read_timeout), stop);
    if (!request) {
      ::close(client);
      continue;
    }
    return Connection(client, std::move(*request));
  }
  return std::nullopt;
}

}  // namespace morvik
