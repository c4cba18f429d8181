#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace morvik {

// A one-shot HTTP listener on 127.0.0.1 for a browser's redirect (the Nexus Mods login).
class LoopbackListener {
 public:
#ifdef _WIN32
  using Socket = std::uintptr_t;  // Winsock's SOCKET, pointer-sized; ~0 stands for none
#else
  using Socket = int;  // a file descriptor; -1 stands for none
#endif

  // One browser connection and the start of its request (up to 8 KiB, at least the request line).
  class Connection {
   public:
    explicit Connection(Socket fd, std::string request) : m_fd(fd), m_request(std::move(request)) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    [[nodiscard]] const std::string& request() const { return m_request; }
    // Sends the answer (best effort) and closes the connection.
    void answer(std::string_view bytes);

   private:
    Socket m_fd;
    std::string m_request;
  };

  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) with address reuse, so a second login soon after
  // the first can bind again.
  [[nodiscard]] static std::expected<LoopbackListener, std::string> open(int port);
  [[nodiscard]] int port() const { return m_port; }

  // The next connection that sends a request line within `read_timeout` (one that stays silent,
  // such as a browser's preconnect, is closed and the wait goes on); nothing once `deadline`
  // passes or `stop` is requested.
  [[nodiscard]] std::optional<Connection> next(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop,
                                               std::chrono::milliseconds read_timeout);

 private:
  LoopbackListener(Socket fd, int port) : m_fd(fd), m_port(port) {}
  Socket m_fd;
  int m_port;
};

}  // namespace morvik
