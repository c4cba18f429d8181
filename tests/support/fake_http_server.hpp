#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace morvik::test {

// A loopback HTTP server on a free port that answers like the outside service a test needs
// (community backend, Nexus Mods, a file host). Register routes on server() before the first
// request; they may be changed while it runs only through state the handlers share.
class FakeHttpServer {
 public:
  FakeHttpServer();
  // Serves HTTPS with the given certificate and key (PEM files).
  FakeHttpServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  [[nodiscard]] httplib::Server& server() { return *m_server; }
  [[nodiscard]] int port() const { return m_port; }
  // "http://127.0.0.1:{port}{path}" (https for a TLS server)
  [[nodiscard]] std::string url(std::string_view path = "") const;

 private:
  void start();

  std::unique_ptr<httplib::Server> m_server;
  std::string m_scheme = "http";
  int m_port = 0;
  std::thread m_thread;
};

// Why a test of a TLS host skips on Windows: the fake servers serve TLS through OpenSSL, which the
// Windows test build does not have.
inline constexpr const char* kNoTlsServer = "the fake servers' TLS needs OpenSSL, which the Windows tests lack";

// Writes a self-signed certificate for 127.0.0.1 and its key into `dir` (cert.pem, key.pem).
void make_self_signed_certificate(const std::filesystem::path& dir);

// A loopback port with nothing listening on it.
[[nodiscard]] int closed_port();

// Whether the test program can use sockets: on Windows the first call starts Winsock, for the
// rest of the run (the servers and the launcher's own listener may still hold sockets at exit).
// Always true on Linux.
bool sockets_ready();

}  // namespace morvik::test
