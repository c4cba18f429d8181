// The demo's Discord client: listens where the launcher looks for Discord (MORVIK_DISCORD_IPC_DIR)
// and prints every activity the launcher shows.
//   fake-discord --dir DIR [--client-id ID]
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "fake_discord.hpp"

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
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the serving thread inherits the mask
  morvik::fake::FakeDiscord discord(options);
  std::cout << "fake Discord listening on " << discord.socket_path().string() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
