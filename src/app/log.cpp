#include "app/log.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

namespace morvik {
namespace {

// The line as it is written: control characters escaped, so text from outside (a user name with
// a line break in it) can never start a line of its own, then the one line end. Every other byte,
// UTF-8 text among them, stays as it is.
std::string escaped_line(std::string_view line) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(line.size() + 1);
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

Log::Log(std::filesystem::path file, Console console) : m_file(std::move(file)), m_console(console) {}

void Log::write(std::string_view line) {
  const std::string text = escaped_line(line);
  const std::scoped_lock lock(m_mutex);
  if (m_console != Console::none) {
    std::FILE* out = m_console == Console::standard_error ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  // Logging is best effort: a missing folder is created, any file error only loses this line.
  std::error_code ignored;
  std::filesystem::create_directories(m_file.parent_path(), ignored);
  std::ofstream file(m_file, std::ios::binary | std::ios::app);
  if (!file) return;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace morvik
