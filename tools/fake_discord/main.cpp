// The demo's Discord client: listens where the launcher looks for Discord (MORVIK_DISCORD_IPC_DIR)
// and prints every activity the launcher shows.
//   fake-discord --dir DIR [--client-id ID]
// On Windows DIR is a pipe-name prefix, such as \\.\pipe\morvik-demo\ (the endpoints are named pipes).
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include <cstdio>
#include <iostream>
#include <string>

#include "fake_discord.hpp"

#ifdef _WIN32
namespace {

HANDLE g_quit = nullptr;

// Ctrl+C, Ctrl+Break and the console closing all end the demo's client the same way.
BOOL WINAPI on_console_event(DWORD) {
  ::SetEvent(g_quit);
  return TRUE;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  morvik::fake::FakeDiscord::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--dir") options.dir = argv[i + 1];
    if (name == "--client-id") options.client_id = argv[i + 1];
  }
  if (options.dir.empty()) {
    std::cerr << "usage: fake-discord --dir DIR [--client-id ID]\n";
    return 2;
  }
  options.report = [](const std::string& line) { std::cout << "[fake discord] " << line << std::endl; };
#ifdef _WIN32
  g_quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  morvik::fake::FakeDiscord discord(options);
  std::cout << "fake Discord listening on " << discord.socket_path().string() << std::endl;
  ::WaitForSingleObject(g_quit, INFINITE);
#else
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the serving thread inherits the mask
  morvik::fake::FakeDiscord discord(options);
  std::cout << "fake Discord listening on " << discord.socket_path().string() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
#endif
  return 0;
}
