#include "app/log.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

namespace morvik {

Log::Log(std::filesystem::path file, Console console) : m_file(std::move(file)), m_console(console) {}

void Log::write(std::string_view line) {
  const std::scoped_lock lock(m_mutex);
  if (m_console != Console::none) {
    std::FILE* out = m_console == Console::standard_error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  // Logging is best effort: a missing folder is created, any file error only loses this line.
  std::error_code ignored;
  std::filesystem::create_directories(m_file.parent_path(), ignored);
  std::ofstream file(m_file, std::ios::binary | std::ios::app);
  if (!file) return;
  file.write(line.data(), static_cast<std::streamsize>(line.size()));
  file.put('\n');
}

}  // namespace morvik
