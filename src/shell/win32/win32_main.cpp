// The Windows launcher's entry. The command line arrives in UTF-16 (wmain); the launcher works in
// UTF-8 throughout, and its standard streams carry UTF-8 bytes as they are (no text-mode
// translation, so the headless runner's JSON lines reach a reading program unchanged).
#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/win32/win32_text.hpp"
#include "shell/launcher_entry.hpp"
#include "shell/win32/win32_window_start.hpp"

int wmain(int argc, wchar_t** argv) {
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
