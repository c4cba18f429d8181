#pragma once

#include <httplib.h>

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
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  [[nodiscard]] httplib::Server& server() { return m_server; }
  [[nodiscard]] int port() const { return m_port; }
  // "http://127.0.0.1:{port}{path}"
  [[nodiscard]] std::string url(std::string_view path = "") const;

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

// A loopback port with nothing listening on it.
[[nodiscard]] int closed_port();

}  // namespace morvik::test
