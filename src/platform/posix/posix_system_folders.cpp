#include "platform/posix/posix_system_folders.hpp"

#include <string>
#include <system_error>

#include "common/text.hpp"
#include "platform/process_runner.hpp"

namespace morvik {

std::filesystem::path PosixSystemFolders::default_base_dir() const {
  auto home = m_env.get("HOME");
  if (!home || home->empty()) home = m_env.get("USERPROFILE");
  return std::filesystem::path(home.value_or(".")) / "MorvikRP";
}

std::vector<std::filesystem::path> PosixSystemFolders::steam_library_guesses() const {
  const auto home = m_env.get("HOME");
  if (!home || home->empty()) return {};
  const std::filesystem::path base(*home);
  return {base / ".steam/steam/steamapps/common/Skyrim Special Edition",
          base / ".local/share/Steam/steamapps/common/Skyrim Special Edition"};
}

std::optional<std::filesystem::path> PosixSystemFolders::resource_dir() const {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().parent_path() / "share" / "morvik-launcher";
}

namespace {

// A folder without a trailing separator, so "/home/u/" and "/home/u" compare equal.
std::filesystem::path without_trailing_separator(std::filesystem::path folder) {
  folder = folder.lexically_normal();
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> PosixSystemFolders::downloads_dir() const {
  const std::scoped_lock lock(m_downloads_mutex);
  if (!m_downloads) m_downloads = ask_downloads_dir();
  return *m_downloads;
}

std::optional<std::filesystem::path> PosixSystemFolders::ask_downloads_dir() const {
  ProcessRequest request{.program = "xdg-user-dir", .args = {"DOWNLOAD"}};
  // The program reads the player's user-dirs.dirs from these; pass on the launcher's own view
  // (an empty XDG_DOWNLOAD_DIR counts as unset to it).
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) {
    request.env.emplace_back(name, m_env.get(name).value_or(""));
  }
  std::string answer;
  request.on_line = [&answer](OutputStream stream, std::string_view line) {
    if (stream == OutputStream::standard_output && answer.empty()) answer = std::string(line);
  };
  request.overall_timeout = std::chrono::seconds(5);
  const auto outcome = run_process(request);
  if (!outcome || !outcome->succeeded()) return std::nullopt;  // not installed: the fallback decides
  answer = std::string(trim_blanks(answer));
  if (answer.empty() || answer.front() != '/') return std::nullopt;
  const std::filesystem::path folder = without_trailing_separator(answer);
  // A Downloads folder the player turned off reads as the home folder itself.
  const auto home = m_env.get("HOME");
  if (home && folder == without_trailing_separator(*home)) return std::nullopt;
  return folder;
}

}  // namespace morvik
