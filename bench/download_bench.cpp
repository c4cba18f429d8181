// The launcher's verified download beside curl, from the same loopback file host.
//   download_bench serve FILE        serves FILE at http://127.0.0.1:{port}/file (prints the port)
//   download_bench fetch URL TARGET SHA256
//                                    one download as the launcher does it (digest while the bytes
//                                    arrive, rename at the end); prints the nanoseconds it took
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "api/server_api.hpp"
#include "platform/http_client.hpp"

namespace {

int serve(const char* file) {
  const int fd = open(file, O_RDONLY);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) return 1;
  const auto size = static_cast<std::size_t>(info.st_size);
  const char* bytes = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  if (bytes == MAP_FAILED) return 1;
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream", [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      constexpr std::size_t kChunk = 1 << 20;
      return sink.write(bytes + offset, std::min(length, kChunk));
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::cout << port << std::endl;
  server.listen_after_bind();
  return 0;
}

int fetch(const char* url, const char* target, const char* sha256) {
  auto http = morvik::make_http_client({.user_agent = "morvik-bench", .follow_redirects = true, .max_redirects = 10});
  const morvik::DownloadRequest request{.url = url,
                                        .target = target,
                                        .loopback = morvik::LoopbackAccess::allowed,
                                        .sha256 = std::string(sha256) == "-" ? std::nullopt : std::optional<std::string>(sha256),
                                        .resume = true};
  const auto start = std::chrono::steady_clock::now();
  const auto done = morvik::download(*http, request);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::cerr << done.error() << "\n";
    return 1;
  }
  std::cout << ns << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "fetch" && argc == 5) return fetch(argv[2], argv[3], argv[4]);
  std::cerr << "usage: download_bench serve FILE | fetch URL TARGET SHA256\n";
  return 2;
}
