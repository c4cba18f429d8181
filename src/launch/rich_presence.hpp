#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvik {

class App;
class Environment;
class LocalChannel;

// The Discord client's IPC frames: opcode and payload length (both unsigned 32-bit,
// little-endian), then the payload as compact UTF-8 JSON.
enum class IpcOpcode : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };
inline constexpr std::size_t kMaxIpcPayload = 64 * 1024;

[[nodiscard]] std::string encode_ipc_frame(IpcOpcode opcode, std::string_view payload);

struct IpcFrame {
  std::uint32_t opcode = 0;
  nlohmann::json payload;
};

// One frame from `channel`; nothing on a time-out, a closed stream, a payload over 64 KiB
// (refused before anything is allocated for it) or a payload that is not JSON.
[[nodiscard]] std::optional<IpcFrame> read_ipc_frame(LocalChannel& channel, std::chrono::milliseconds timeout);

// The application id Rich Presence speaks for: MORVIK_DISCORD_APP_ID when set, else the built-in
// one; nothing when neither is a decimal number.
[[nodiscard]] std::optional<std::string> discord_application_id(const Environment& env);

// The activity shown while the game runs, from the server status reply (nothing when it failed)
// and the settings document (for the active server's `maxPlayers`). `start_s` is the presence
// task's start in seconds since 1970.
[[nodiscard]] nlohmann::ordered_json presence_activity(const std::optional<nlohmann::json>& status,
                                                       const nlohmann::json& settings, std::int64_t start_s);

// The presence switch: on while the game runs (and `discordPresence` is true) keeps one presence
// task showing the activity every 10 s; off ends it within a cycle, clearing what Discord shows.
void presence_switch(App& app, bool on);

// Applies the switch's last position again, after `discordPresence` was saved: on while the game
// runs shows the presence at once, off ends it.
void presence_reapply(App& app);

}  // namespace morvik
