// The program the Windows process runner tests start, since Windows has no /bin/sh to script.
// Built with -municode: its arguments arrive as UTF-16 through the C runtime, which is the parser
// a real program uses. The first argument picks what it does:
//   print-args A...        each argument as <A> on a line of its own (%, CR and LF as %25, %0D,
//                          %0A); exit code 2 when CommandLineToArgvW reads the line differently
//   lines                  lines on both streams, ended by CR LF, LF and CR, the last one unended;
//                          exit code 3
//   exit N                 exits with N
//   tick N MS              "tick I" N times, MS ms apart
//   spawn-grandchild FILE  starts "sleep 60000" of its own, writes that child's id to FILE, sleeps
//   hold-output FILE       the same, but the child keeps our output open and we exit at once
//   env NAME...            every variable named NAME in any case, as NAME=VALUE
//   cwd                    the working folder
//   handle H               "inherited" when H (a number) is an event handle here, else "not inherited"
// Copied under another program's name (a game's loader, ModOrganizer.exe) with a file "<its path>.record"
// beside it, it stands in for that program whatever its arguments: it writes "{working folder}|{the
// arguments joined by spaces}" to the file named in there (UTF-8), as a /bin/sh recorder would.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::string out(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

// Straight to the handle: the C runtime's text mode would turn each LF into CR LF.
void put(DWORD stream, std::string_view bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void out(std::string_view bytes) { put(STD_OUTPUT_HANDLE, bytes); }

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Another of us running "sleep 60000"; its id goes to `file` once it runs.
int start_grandchild(const std::wstring& file, bool share_output) {
  std::wstring line = L"\"" + own_path() + L"\" sleep 60000";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  if (share_output) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdOutput = output;
    info.hStdError = output;
  }
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, share_output, CREATE_NO_WINDOW, nullptr, nullptr,
                        &info, &started)) {
    put(STD_ERROR_HANDLE, "cannot start the grandchild\n");
    return 1;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  // Whole or not at all: the test reads the file as soon as it appears.
  const std::wstring partial = file + L".tmp";
  const HANDLE handle = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  const std::string id = std::to_string(started.dwProcessId);
  DWORD written = 0;
  ::WriteFile(handle, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
  ::CloseHandle(handle);
  ::MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
  return 0;
}

std::string framed(std::wstring_view argument) {
  std::string out = "<";
  for (const char c : utf8(argument)) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + ">\n";
}

int print_args(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) out(framed(argv[i]));
  int count = 0;
  wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  bool same = shell != nullptr && count == argc;
  for (int i = 1; same && i < argc; ++i) same = std::wstring_view(shell[i]) == argv[i];
  ::LocalFree(shell);
  return same ? 0 : 2;
}

void print_env(std::wstring_view name) {
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const auto equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos) continue;
    const auto entry_name = text.substr(0, equals);
    if (::CompareStringOrdinal(entry_name.data(), static_cast<int>(entry_name.size()), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      out(utf8(text) + "\n");
    }
  }
  ::FreeEnvironmentStringsW(block);
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), static_cast<int>(out.size()));
  return out;
}

// The file named in "<own path>.record", when there is one.
std::wstring record_target() {
  const HANDLE handle = ::CreateFileW((own_path() + L".record").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  std::string text(32768, '\0');
  DWORD read = 0;
  ::ReadFile(handle, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
  ::CloseHandle(handle);
  text.resize(read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return widen(text);
}

// Whole or not at all: the test reads the record as soon as it is there and not empty.
int record(const std::wstring& file, int argc, wchar_t** argv) {
  std::wstring folder(32768, L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  std::string line = utf8(folder) + "|";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + utf8(argv[i]);
  const std::wstring partial = file + L".tmp";
  const HANDLE handle = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(handle);
  return ::MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (const std::wstring target = record_target(); !target.empty()) return record(target, argc, argv);
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  const auto number = [&](int index) { return index < argc ? std::wcstol(argv[index], nullptr, 10) : 0; };
  if (mode == L"print-args") return print_args(argc, argv);
  if (mode == L"lines") {
    out("one\r\ntwo\n\nthree\rfour\n");
    put(STD_ERROR_HANDLE, "oops\r\n");
    out("last");
    return 3;
  }
  if (mode == L"exit") return static_cast<int>(number(2));
  if (mode == L"sleep") {
    ::Sleep(static_cast<DWORD>(number(2)));
    return 0;
  }
  if (mode == L"tick") {
    for (long i = 1; i <= number(2); ++i) {
      out("tick " + std::to_string(i) + "\n");
      ::Sleep(static_cast<DWORD>(number(3)));
    }
    return 0;
  }
  if ((mode == L"spawn-grandchild" || mode == L"hold-output") && argc > 2) {
    const bool hold = mode == L"hold-output";
    if (const int failed = start_grandchild(argv[2], hold)) return failed;
    if (hold) {
      out("bye\n");
      return 0;
    }
    ::Sleep(60000);
    return 0;
  }
  if (mode == L"env") {
    for (int i = 2; i < argc; ++i) print_env(argv[i]);
    return 0;
  }
  if (mode == L"cwd") {
    std::wstring folder(32768, L'\0');
    folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    out(utf8(folder) + "\n");
    return 0;
  }
  if (mode == L"handle" && argc > 2) {
    // Only an event can be reset; the handles a fresh process has at low numbers are not events.
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    out(::ResetEvent(reinterpret_cast<HANDLE>(value)) ? "inherited\n" : "not inherited\n");
    return 0;
  }
  put(STD_ERROR_HANDLE, "win_child: unknown mode\n");
  return 64;
}
