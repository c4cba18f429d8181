// The Windows launcher's entry. The command line arrives in UTF-16 (wmain); the launcher works in
// UTF-8 throughout, and its standard streams carry UTF-8 bytes as they are (no text-mode
// translation, so the headless runner's JSON lines reach a reading program unchanged).
//
// The program is a window program (no console flashes up when a player starts it). The headless
// runner writes to whatever output its caller gave it; started from a console without one, it
// writes to that console.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/win32/win32_text.hpp"
#include "shell/launcher_entry.hpp"
#include "shell/win32/win32_window_start.hpp"

namespace {

void attach_parent_console() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;  // the caller reads our output
  if (AttachConsole(ATTACH_PARENT_PROCESS) == FALSE) return;
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) attach_parent_console();
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(morvik::win32::narrow(argv[i]));
  if (auto code = morvik::run_without_window(args)) return *code;
  try {
    return morvik::run_window(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the launcher: %s\n", e.what());
    return 1;
  }
}
