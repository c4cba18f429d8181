#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// Everything the launcher hands to Win32 goes through here: its strings are UTF-8, the system's
// are UTF-16, and a command line is one string that the started program cuts up again.
namespace morvik::win32 {

// UTF-8 to UTF-16 and back; a malformed sequence becomes U+FFFD instead of failing the caller.
[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// The system's own message for an error code (FormatMessageW), without the line end it carries.
[[nodiscard]] std::string system_error_text(DWORD code);

// One argument written so that CommandLineToArgvW and the MS C runtime both read it back exactly,
// whatever it holds (spaces, quotes, backslashes before a quote, nothing at all).
[[nodiscard]] std::wstring quote_argument(std::wstring_view argument);

// The command line for CreateProcessW. The program comes first and is always quoted: the first
// word is read by rules of its own (no backslash escapes), which is safe only because a Windows
// path cannot hold a quote; resolve_program turns such a path away.
[[nodiscard]] std::wstring command_line(const std::filesystem::path& program, std::span<const std::string> args);

// The full path CreateProcessW gets as lpApplicationName, so it never goes looking on its own (it
// would try the launcher's folder and the current folder before PATH). A bare name is looked up in
// the folders of PATH, and ".exe" is tried for a name without an extension. Batch files are turned
// away: CreateProcessW would start them through cmd.exe, which reads the arguments by its own
// rules, so an argument could become a command. The error is "program: the system's text".
[[nodiscard]] std::expected<std::wstring, std::string> resolve_program(const std::filesystem::path& program);

}  // namespace morvik::win32
