#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/loopback_listener.hpp"
#include "platform/loopback_request.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

static_assert(std::is_same_v<LoopbackListener::Socket, SOCKET>);

using SteadyClock = std::chrono::steady_clock;

// Started once and never cleaned up: a later login opens a listener again, and WSACleanup while
// another thread still holds a socket would break it.
bool winsock_started() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

void close_socket(SOCKET& socket) {
  if (socket != INVALID_SOCKET) ::closesocket(std::exchange(socket, INVALID_SOCKET));
}

bool wait_readable(SOCKET socket, int timeout_ms) {
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, timeout_ms) > 0;
}

}  // namespace

LoopbackListener::Connection::~Connection() { close_socket(m_fd); }

LoopbackListener::Connection::Connection(Connection&& other) noexcept
    : m_fd(std::exchange(other.m_fd, INVALID_SOCKET)), m_request(std::move(other.m_request)) {}

void LoopbackListener::Connection::answer(std::string_view bytes) {
  while (!bytes.empty() && m_fd != INVALID_SOCKET) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int sent = ::send(m_fd, bytes.data(), chunk, 0);
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  close_socket(m_fd);
}

LoopbackListener::~LoopbackListener() { close_socket(m_fd); }

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : m_fd(std::exchange(other.m_fd, INVALID_SOCKET)), m_port(other.m_port) {}

std::expected<LoopbackListener, std::string> LoopbackListener::open(int port) {
  if (!winsock_started()) return std::unexpected(std::string("Winsock is not available"));
  // Not inherited: the game and the tools the launcher starts later must not hold the port open.
  SOCKET fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return std::unexpected(win32::system_error_text(static_cast<DWORD>(::WSAGetLastError())));
  // SO_REUSEADDR means something else on Windows than on Linux: it lets another program bind the
  // very port this one listens on and take over the browser's redirect, with the login code in it.
  // SO_EXCLUSIVEADDRUSE forbids exactly that. The reuse that Linux needs the option for comes
  // without it: connections of an earlier listener that are still closing do not keep a new one
  // from binding the port, so a second login soon after the first still finds it.
  const BOOL yes = TRUE;
  u_long non_blocking = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes) != 0 ||
      ::ioctlsocket(fd, FIONBIO, &non_blocking) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    const std::string error = win32::system_error_text(static_cast<DWORD>(::WSAGetLastError()));
    close_socket(fd);
    return std::unexpected(error);
  }
  int length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return LoopbackListener(fd, ::ntohs(address.sin_port));
}

std::optional<LoopbackListener::Connection> LoopbackListener::next(SteadyClock::time_point deadline,
                                                                   const std::stop_token& stop,
                                                                   std::chrono::milliseconds read_timeout) {
  while (!stop.stop_requested() && SteadyClock::now() < deadline) {
    if (!wait_readable(m_fd, loopback_wait_ms(deadline))) continue;
    // An accepted socket takes the listener's attributes (non-blocking); keeping it from being
    // inherited is made sure of all the same, as it may stay open while the game starts.
    SOCKET client = ::accept(m_fd, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
    // The request line must arrive whole within the read time-out; a silent connection is dropped.
    const LoopbackConnectionIo io{
        .wait_readable = [client](int timeout_ms) { return wait_readable(client, timeout_ms); },
        .receive = [client](char* buffer, std::size_t most) -> long {
          const int got = ::recv(client, buffer, static_cast<int>(most), 0);
          // Nothing to read yet after all: wait again.
          if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
          return got <= 0 ? -1 : got;
        }};
    auto request = read_request_start(io, std::min(deadline, SteadyClock::now() + read_timeout), stop);
    if (!request) {
      close_socket(client);
      continue;
    }
    return Connection(client, std::move(*request));
  }
  return std::nullopt;
}

}  // namespace morvik
