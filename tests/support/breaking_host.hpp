#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace morvik::test {

// A file host whose first transfer of the file breaks after `cut` bytes; later requests are
// answered from the Range they ask for (206), or whole (200) when ranges are switched off.
class BreakingHost {
 public:
  explicit BreakingHost(std::string body, std::size_t cut) : m_body(std::move(body)), m_cut(cut) {
    m_server.server().Get("/file.bin", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      {
        const std::scoped_lock lock(m_mutex);
        m_ranges.push_back(range);
      }
      if (m_first.exchange(false)) {
        res.set_content_provider(m_body.size(), "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset >= m_cut) return false;  // the connection breaks
                                   sink.write(m_body.data(), m_cut);
                                   return true;
                                 });
        return;
      }
      if (!ranges) {  // a host that ignores Range headers: the whole file, 200
        const_cast<httplib::Request&>(req).ranges.clear();
      }
      res.set_content(m_body, "application/octet-stream");
    });
  }
  [[nodiscard]] std::string url() const { return m_server.url("/file.bin"); }
  // The Range header of every request so far ("" when there was none).
  std::vector<std::string> ranges_asked() {
    const std::scoped_lock lock(m_mutex);
    return m_ranges;
  }
  bool ranges = true;

 private:
  std::string m_body;
  std::size_t m_cut;
  std::atomic<bool> m_first{true};
  std::mutex m_mutex;
  std::vector<std::string> m_ranges;
  FakeHttpServer m_server;
};

// Bytes that differ from one offset to the next, so a part put in the wrong place shows.
[[nodiscard]] inline std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  return bytes;
}

}  // namespace morvik::test
