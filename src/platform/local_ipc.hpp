#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

class Environment;

// A byte stream to another program on this computer (the Discord client's IPC endpoint). Every
// read and write has a time-out, so a peer that goes silent cannot hold the caller.
class LocalChannel {
 public:
  virtual ~LocalChannel() = default;
  // Writes all of `bytes` within `timeout`; false on failure, time-out or a closed peer.
  [[nodiscard]] virtual bool write_all(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Exactly `size` bytes within `timeout`; nothing on failure, time-out or end of stream.
  [[nodiscard]] virtual std::optional<std::string> read_exact(std::size_t size, std::chrono::milliseconds timeout) = 0;
};

// Where the Discord client's endpoints are looked for, in order: `MORVIK_DISCORD_IPC_DIR` alone
// when set; else XDG_RUNTIME_DIR, TMPDIR and /tmp, each also with the Flatpak
// ("app/com.discordapp.Discord") and Snap ("snap.discord") sub-folders. On Windows the endpoints
// are named pipes: the folder is the pipe namespace "\\.\pipe\", or `MORVIK_DISCORD_IPC_DIR` when
// set, which then names a prefix inside it (such as "\\.\pipe\morvik-test-1234\", so a test's
// endpoints are its own).
[[nodiscard]] std::vector<std::filesystem::path> discord_ipc_dirs(const Environment& env);

// The first `discord-ipc-{n}` endpoint (n from 0 to 9, folder by folder) that accepts a connection
// within `timeout` and is served by a program of the current user; nothing when none does.
[[nodiscard]] std::unique_ptr<LocalChannel> open_discord_ipc(const Environment& env, std::chrono::milliseconds timeout);

}  // namespace morvik
