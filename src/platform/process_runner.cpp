#include "platform/process_runner.hpp"

#include "common/path_text.hpp"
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

namespace {

#ifdef _WIN32
// Windows names its programs with the extension, and separates PATH's folders with ";" (":"
// belongs to the drive letters).
constexpr char kPathSeparator = ';';
constexpr std::string_view kDefaultPath = "C:\\Windows\\System32;C:\\Windows";
std::filesystem::path program_file(std::filesystem::path file) {
  if (!file.has_extension()) file += ".exe";
  return file;
}
#else
constexpr char kPathSeparator = ':';
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
std::filesystem::path program_file(std::filesystem::path file) { return file; }
#endif

}  // namespace

std::optional<std::filesystem::path> find_program(std::span<const std::filesystem::path> bundled,
                                                  std::string_view name, const Environment& env) {
  std::error_code ec;
  for (const auto& listed : bundled) {
    const auto candidate = program_file(listed);
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  const std::string path = env.get("PATH").value_or(std::string(kDefaultPath));
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find(kPathSeparator, start);
    if (end == std::string::npos) end = path.size();
    const std::string_view dir = std::string_view(path).substr(start, end - start);
    if (!dir.empty()) {
      const auto candidate = program_file(path_from_utf8(dir) / path_from_utf8(name));
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace morvik
