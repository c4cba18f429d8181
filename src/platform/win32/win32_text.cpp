#include "platform/win32/win32_text.hpp"

#include <climits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace morvik::win32 {
namespace {

int checked_length(std::size_t size) {
  // The conversions count in int; nothing the launcher handles comes near, so this is a bug.
  if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long to convert");
  return static_cast<int>(size);
}

wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool ends_with_ignoring_case(std::wstring_view text, std::wstring_view end) {
  if (text.size() < end.size()) return false;
  const auto tail = text.substr(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    if (ascii_lower(tail[i]) != end[i]) return false;
  }
  return true;
}

std::string failure(const std::filesystem::path& program, DWORD code) {
  return narrow(program.native()) + ": " + system_error_text(code);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The file as named, else with ".exe" when it has no extension (what CreateProcessW itself tries).
std::optional<std::filesystem::path> existing(const std::filesystem::path& candidate) {
  if (is_file(candidate)) return candidate;
  if (!candidate.has_extension()) {
    auto with_exe = candidate;
    with_exe += L".exe";
    if (is_file(with_exe)) return with_exe;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> on_path(const std::filesystem::path& name) {
  std::wstring path(32767, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return std::nullopt;
  path.resize(length);
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring_view dir = std::wstring_view(path).substr(start, end - start);
    // A folder with a ';' in its name is written in quotes.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (auto found = existing(std::filesystem::path(dir) / name)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// cmd.exe would read the arguments of a batch file. Windows drops trailing dots and spaces from a
// file name, so "setup.bat. " is still a batch file; a ':' names a stream of the file.
bool batch_or_stream(const std::filesystem::path& program) {
  const std::wstring file_name = program.filename().native();
  std::wstring_view name = file_name;
  if (name.find(L':') != std::wstring_view::npos) return true;
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
  return ends_with_ignoring_case(name, L".bat") || ends_with_ignoring_case(name, L".cmd");
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = checked_length(utf8.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), needed);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int length = checked_length(utf16.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, out.data(), needed, nullptr, nullptr);
  return out;
}

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Windows error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.remove_suffix(1);
  std::string out = narrow(text);
  ::LocalFree(buffer);
  return out;
}

// Backslashes are plain characters except in a run that ends at a quote: there each pair stands
// for one backslash and an odd one out escapes the quote. So a run is doubled before a quote
// (and before the closing quote we add), and left alone anywhere else.
std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out;
  out.reserve(argument.size() + 2);
  out += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += argument[i];
  }
  out += L'"';
  return out;
}

std::wstring command_line(const std::filesystem::path& program, std::span<const std::string> args) {
  std::wstring out = L"\"" + program.native() + L"\"";
  for (const auto& arg : args) {
    out += L' ';
    out += quote_argument(widen(arg));
  }
  return out;
}

std::expected<std::wstring, std::string> resolve_program(const std::filesystem::path& program) {
  const std::wstring& name = program.native();
  if (name.empty()) return std::unexpected(std::string("no program given"));
  if (name.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos) {
    return std::unexpected(failure(program, ERROR_INVALID_NAME));
  }
  const bool bare = name.find_first_of(L"\\/:") == std::wstring::npos;
  std::filesystem::path chosen = program;
  if (bare) {
    const auto found = on_path(program);
    if (!found) return std::unexpected(failure(program, ERROR_FILE_NOT_FOUND));
    chosen = *found;
  } else if (auto found = existing(program)) {
    chosen = *found;
  }  // else CreateProcessW gets it as it is and reports why it cannot start it
  if (batch_or_stream(chosen)) {
    return std::unexpected(narrow(chosen.native()) + ": batch files are not started (cmd.exe would read the arguments)");
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(chosen, ec);
  std::wstring out = (ec ? chosen : absolute).native();
  // A quote taken in from a malformed PATH entry would end the quoted first word early.
  if (out.find(L'"') != std::wstring::npos) return std::unexpected(failure(out, ERROR_INVALID_NAME));
  return out;
}

}  // namespace morvik::win32
