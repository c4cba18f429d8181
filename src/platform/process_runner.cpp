#include "platform/process_runner.hpp"

#include "platform/environment.hpp"

namespace morvik {

void LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  for (const char c : bytes) {
    if (c == '\n' || c == '\r') {
      if (!m_pending.empty()) sink(m_pending);
      m_pending.clear();
      continue;
    }
    m_pending += c;
    if (m_pending.size() == kMaxLine) {
      sink(m_pending);
      m_pending.clear();
    }
  }
}

void LineSplitter::finish(const Sink& sink) {
  if (!m_pending.empty()) sink(m_pending);
  m_pending.clear();
}

std::optional<std::filesystem::path> find_program(std::span<const std::filesystem::path> bundled,
                                                  std::string_view name, const Environment& env) {
  std::error_code ec;
  for (const auto& candidate : bundled) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  const std::string path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view dir = std::string_view(path).substr(start, end - start);
    if (!dir.empty()) {
      const auto candidate = std::filesystem::path(dir) / name;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace morvik
