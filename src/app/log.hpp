#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

namespace morvik {

// The launcher log: every line goes to the console and is appended to install.log, without time
// stamp or level. Lines begin with a bracketed area tag such as "[install] ". One write is one
// line: its control characters are written as escapes (a line break as \n, ESC as \x1b).
class Log {
 public:
  enum class Console {
    standard_output,
    standard_error,  // headless runs keep standard output for their JSON lines
    none,            // tests read the file only
  };

  Log(std::filesystem::path file, Console console);

  void write(std::string_view line);
  [[nodiscard]] const std::filesystem::path& file() const { return m_file; }

 private:
  std::mutex m_mutex;
  std::filesystem::path m_file;
  Console m_console;
};

}  // namespace morvik
