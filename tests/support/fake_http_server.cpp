#include "support/fake_http_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace morvik::test {

FakeHttpServer::FakeHttpServer() : m_server(std::make_unique<httplib::Server>()) { start(); }

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
FakeHttpServer::FakeHttpServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : m_server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), m_scheme("https") {
  start();
}
#else
FakeHttpServer::FakeHttpServer(const std::filesystem::path& /*cert*/, const std::filesystem::path& /*key*/) {
  throw std::runtime_error("this test build has no TLS server (cpp-httplib without OpenSSL)");
}
#endif

void FakeHttpServer::start() {
  (void)sockets_ready();  // a failure shows as the bind's
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("cannot bind a loopback port");
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  m_server->stop();
  m_thread.join();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void make_self_signed_certificate(const std::filesystem::path& dir) {
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                              "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

bool sockets_ready() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
#else
  return true;
#endif
}

int closed_port() {
  // Bind and release: the port is free right after, and nothing on this loopback claims it again
  // within a test's lifetime in practice.
#ifdef _WIN32
  const SOCKET fd = sockets_ready() ? ::socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
  const bool opened = fd != INVALID_SOCKET;
  int len = sizeof(sockaddr_in);
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool opened = fd >= 0;
  socklen_t len = sizeof(sockaddr_in);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!opened || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot probe a loopback port");
  }
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  return ntohs(addr.sin_port);
}

}  // namespace morvik::test
