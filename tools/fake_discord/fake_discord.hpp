#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace morvik::fake {

// A stand-in for the Discord desktop client: it listens on `discord-ipc-{index}` in a folder (on
// Windows a named pipe, `dir` being a prefix such as "\\.\pipe\morvik-test-1234\") and
// speaks the client's IPC frames (opcode, length, both 32-bit little-endian, then JSON). It
// answers a handshake with READY (or, for another application id, a close frame as Discord
// does), every command with a reply carrying its nonce, and ends a connection on a close frame.
class FakeDiscord {
 public:
  enum class Behaviour {
    answer,          // as the Discord client does
    silent,          // reads everything and never answers
    not_ready,       // answers the handshake with an ERROR event instead of READY
    oversized_reply, // answers the handshake with a header announcing 1 MiB
  };

  struct Options {
    std::filesystem::path dir;
    int index = 0;
    std::string client_id;  // empty: any id is taken
    Behaviour behaviour = Behaviour::answer;
    std::function<void(const std::string& line)> report;  // one line per event, for the demo's output
  };

  struct Frame {
    int connection = 0;  // 1 for the first accepted connection, and so on
    std::uint32_t opcode = 0;
    std::string payload;  // the bytes as they came
  };

  explicit FakeDiscord(Options options);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const { return m_path; }
  [[nodiscard]] std::vector<Frame> frames();
  [[nodiscard]] int connections();
  // Connections open right now.
  [[nodiscard]] int open_connections();
  // What the fake has seen so far.
  struct Seen {
    const std::vector<Frame>& frames;
    int connections;  // accepted in all
    int open;         // open right now
  };
  // Waits (real time, up to `limit`) until `ready` holds.
  bool await(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void serve();
  // Takes the whole frames at the start of `buffer`, adding the answers to `reply`; false once the
  // connection is to end (after `reply` is sent).
  bool take_frames(int connection, std::string& buffer, std::string& reply);
  void handle(int connection, std::uint32_t opcode, const std::string& payload, std::string& reply, bool& keep);
  void count_open(int change);

  Options m_options;
  std::filesystem::path m_path;
#ifdef _WIN32
  void* m_stop = nullptr;       // an event, set when the fake is being destroyed
  void* m_listening = nullptr;  // the pipe instance the next client connects to
#else
  int m_listener = -1;
  int m_wake[2] = {-1, -1};
#endif
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Frame> m_frames;
  int m_connections = 0;
  int m_open = 0;
  std::thread m_thread;
};

}  // namespace morvik::fake
