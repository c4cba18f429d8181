// The Windows endpoints: the named-pipe channel to Discord and the loopback listener on Winsock.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fake_discord.hpp"
#include "platform/environment.hpp"
#include "platform/local_ipc.hpp"
#include "platform/loopback_listener.hpp"

namespace morvik {
namespace {

using namespace std::chrono_literals;
using fake::FakeDiscord;
using SteadyClock = std::chrono::steady_clock;

// A pipe-name prefix of this test alone, so a real Discord client or a parallel run never answers.
std::string unique_prefix() {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\morvik-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter) + "\\";
}

std::wstring wide(std::string_view text) { return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring(); }

std::string frame(std::uint32_t opcode, std::string_view payload) {
  std::string out;
  for (const std::uint32_t value : {opcode, static_cast<std::uint32_t>(payload.size())}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return out.append(payload);
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct Frame {
  std::uint32_t opcode;
  std::string payload;
};

std::optional<Frame> read_frame(LocalChannel& channel) {
  const auto header = channel.read_exact(8, 5s);
  if (!header) return std::nullopt;
  auto payload = channel.read_exact(u32_at(*header, 4), 5s);
  if (!payload) return std::nullopt;
  return Frame{u32_at(*header, 0), std::move(*payload)};
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : m_handle(handle) {}
  ~OwnedHandle() {
    if (m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr) ::CloseHandle(m_handle);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  [[nodiscard]] HANDLE get() const { return m_handle; }
  void reset() {
    if (m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr) ::CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE m_handle;
};

// A bare pipe server of the test's own, for what the fake Discord never does: let its instances
// run out, or never read.
HANDLE bare_pipe(const std::string& name, DWORD instances, DWORD buffer_size) {
  return ::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, instances,
                            buffer_size, buffer_size, 0, nullptr);
}

FakeDiscord::Options fake_at(const std::string& prefix, std::string client_id = {},
                             FakeDiscord::Behaviour behaviour = FakeDiscord::Behaviour::answer, int index = 0) {
  FakeDiscord::Options options;
  options.dir = prefix;
  options.index = index;
  options.client_id = std::move(client_id);
  options.behaviour = behaviour;
  return options;
}

HANDLE connect_client(const std::string& name) {
  return ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(DiscordPipeDirs, ThePipeNamespaceOrTheGivenPrefix) {
  struct Case {
    std::optional<std::string> variable;
    std::wstring dir;
  };
  const std::vector<Case> cases = {
      {std::nullopt, L"\\\\.\\pipe\\"},
      {"", L"\\\\.\\pipe\\"},
      {"\\\\.\\pipe\\morvik-test-1\\", L"\\\\.\\pipe\\morvik-test-1\\"},
      {"\\\\.\\pipe\\m\xC3\xB8rvik\\", L"\\\\.\\pipe\\m\u00F8rvik\\"},  // UTF-8, not the ANSI code page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    MapEnvironment env;
    if (c.variable) env.set("MORVIK_DISCORD_IPC_DIR", *c.variable);
    const auto dirs = discord_ipc_dirs(env);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0].native(), c.dir);
  }
}

TEST(DiscordPipe, FramesGoBothWaysWithTheFakeDiscord) {
  struct Case {
    int index;
    bool trailing_backslash;
  };
  for (const auto c : {Case{0, true}, Case{9, false}}) {
    SCOPED_TRACE(c.index);
    std::string prefix = unique_prefix();
    FakeDiscord discord(fake_at(prefix, "42", FakeDiscord::Behaviour::answer, c.index));
    if (!c.trailing_backslash) prefix.pop_back();
    MapEnvironment env;
    env.set("MORVIK_DISCORD_IPC_DIR", prefix);

    auto channel = open_discord_ipc(env, 2s);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->write_all(frame(0, R"({"v":1,"client_id":"42"})"), 2s));
    const auto ready = read_frame(*channel);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->opcode, 1u);
    EXPECT_EQ(nlohmann::json::parse(ready->payload)["evt"], "READY");
    ASSERT_TRUE(channel->write_all(frame(3, R"({"n":7})"), 2s));
    const auto pong = read_frame(*channel);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 4u);
    EXPECT_EQ(pong->payload, R"({"n":7})");

    const auto seen = discord.frames();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, R"({"v":1,"client_id":"42"})");
    EXPECT_EQ(seen[1].opcode, 3u);
    EXPECT_EQ(discord.connections(), 1);

    // The launcher's channel closing is seen as the end of the connection.
    channel.reset();
    EXPECT_TRUE(discord.await([](const auto& s) { return s.open == 0; }));
  }
}

TEST(DiscordPipe, TheCloseFrameForAnotherApplicationArrivesBeforeTheEnd) {
  const std::string prefix = unique_prefix();
  FakeDiscord discord(fake_at(prefix, "42"));
  MapEnvironment env;
  env.set("MORVIK_DISCORD_IPC_DIR", prefix);
  auto channel = open_discord_ipc(env, 2s);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(channel->write_all(frame(0, R"({"v":1,"client_id":"7"})"), 2s));
  const auto closing = read_frame(*channel);
  ASSERT_TRUE(closing) << "the answer is not lost with the connection";
  EXPECT_EQ(closing->opcode, 2u);
  EXPECT_FALSE(channel->read_exact(1, 2s)) << "then the end of the stream";
}

TEST(DiscordPipe, ASilentPeerTimesTheReadOutAndTheChannelStaysSound) {
  const std::string prefix = unique_prefix();
  auto discord = std::make_unique<FakeDiscord>(fake_at(prefix, {}, FakeDiscord::Behaviour::silent));
  MapEnvironment env;
  env.set("MORVIK_DISCORD_IPC_DIR", prefix);
  auto channel = open_discord_ipc(env, 2s);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(channel->write_all(frame(0, "{}"), 2s));
  EXPECT_FALSE(channel->read_exact(8, 200ms));
  // The cancelled read left nothing behind: the channel still carries frames.
  ASSERT_TRUE(channel->write_all(frame(3, "{}"), 2s));
  EXPECT_TRUE(discord->await([](const auto& seen) { return seen.frames.size() == 2; }));
  // The fake stops with the connection still open (its read still running), which ends the stream.
  discord.reset();
  EXPECT_FALSE(channel->read_exact(1, 5s));
}

TEST(DiscordPipe, AWriteToAPeerThatNeverReadsTimesOut) {
  const std::string prefix = unique_prefix();
  const OwnedHandle server(bare_pipe(prefix + "discord-ipc-0", 1, 4096));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  MapEnvironment env;
  env.set("MORVIK_DISCORD_IPC_DIR", prefix);
  auto channel = open_discord_ipc(env, 2s);
  ASSERT_NE(channel, nullptr);
  EXPECT_FALSE(channel->write_all(std::string(4 << 20, 'x'), 200ms));
}

TEST(DiscordPipe, NoChannelWithoutAPipeOfThisUser) {
  const auto folder = std::filesystem::temp_directory_path() / ("morvik-test-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "discord-ipc-0") << "not a pipe";
  for (const std::string& dir : {unique_prefix(), folder.string() + "\\"}) {
    SCOPED_TRACE(dir);
    MapEnvironment env;
    env.set("MORVIK_DISCORD_IPC_DIR", dir);
    EXPECT_EQ(open_discord_ipc(env, 200ms), nullptr);
  }
  std::filesystem::remove_all(folder);
}

TEST(DiscordPipe, ABusyPipeIsWaitedForWithinTheTimeOut) {
  const std::string prefix = unique_prefix();
  const std::string name = prefix + "discord-ipc-0";
  const OwnedHandle server(bare_pipe(name, 1, 4096));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  OwnedHandle first(connect_client(name));  // takes the only instance
  ASSERT_NE(first.get(), INVALID_HANDLE_VALUE);
  MapEnvironment env;
  env.set("MORVIK_DISCORD_IPC_DIR", prefix);

  // Busy throughout: nothing, but only once the wait has run (not at the first refusal).
  const auto started = SteadyClock::now();
  EXPECT_EQ(open_discord_ipc(env, 300ms), nullptr);
  EXPECT_GE(SteadyClock::now() - started, 150ms);

  // Freed while the launcher waits: it gets the instance.
  auto opening = std::async(std::launch::async, [&] { return open_discord_ipc(env, 10s); });
  first.reset();
  ASSERT_TRUE(::DisconnectNamedPipe(server.get()));
  OVERLAPPED connecting{};
  const OwnedHandle connected_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  connecting.hEvent = connected_event.get();
  if (!::ConnectNamedPipe(server.get(), &connecting)) {
    const DWORD error = ::GetLastError();
    ASSERT_TRUE(error == ERROR_IO_PENDING || error == ERROR_PIPE_CONNECTED) << error;
    DWORD ignored = 0;
    if (error == ERROR_IO_PENDING) {
      ASSERT_TRUE(::GetOverlappedResult(server.get(), &connecting, &ignored, TRUE));
    }
  }
  auto channel = opening.get();
  ASSERT_NE(channel, nullptr);
  DWORD written = 0;
  OVERLAPPED writing{};
  writing.hEvent = connected_event.get();
  if (!::WriteFile(server.get(), "ok", 2, nullptr, &writing)) {
    ASSERT_EQ(::GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(::GetOverlappedResult(server.get(), &writing, &written, TRUE));
  EXPECT_EQ(channel->read_exact(2, 2s), std::optional<std::string>("ok"));
}

// A blocking Winsock client of the listener.
class Client {
 public:
  explicit Client(int port) : m_socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const DWORD limit_ms = 10'000;  // a hung listener fails the test instead of holding it
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
  }
  ~Client() { ::closesocket(m_socket); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  [[nodiscard]] bool connected() const { return m_connected; }
  bool send(std::string_view bytes) {
    return ::send(m_socket, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
  }
  // Everything until the listener closes the connection; nothing when it fails instead.
  std::optional<std::string> read_to_end() {
    std::string out;
    char buffer[4096];
    while (true) {
      const int got = ::recv(m_socket, buffer, sizeof buffer, 0);
      if (got == 0) return out;
      if (got < 0) return ::WSAGetLastError() == WSAECONNRESET ? std::optional(out) : std::nullopt;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  SOCKET m_socket;
  bool m_connected = false;
};

TEST(Win32LoopbackListener, ReadsTheRequestLineAndSendsTheAnswer) {
  struct Case {
    std::string sent;
    std::size_t kept;  // the bytes of it the connection's request holds
  };
  const std::string line = "GET /callback?code=abc&state=xyz HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {line + "Host: 127.0.0.1\r\n\r\n", line.size() + 19},
      {"GET / HTTP/1.0\n", 15},                          // a bare line feed ends the line too
      {std::string(9000, 'a'), 8192},                    // no line at all: the first 8 KiB
  };
  auto listener = LoopbackListener::open(0);
  ASSERT_TRUE(listener) << listener.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    Client client(listener->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.sent));
    auto connection = listener->next(SteadyClock::now() + 10s, {}, 5s);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->request(), c.sent.substr(0, c.kept));
    connection->answer("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), std::optional<std::string>("HTTP/1.1 204 No Content\r\n\r\n"));
  }
}

TEST(Win32LoopbackListener, ASilentConnectionIsClosedAndTheWaitGoesOn) {
  auto listener = LoopbackListener::open(0);
  ASSERT_TRUE(listener) << listener.error();
  Client preconnect(listener->port());
  Client browser(listener->port());
  ASSERT_TRUE(preconnect.connected() && browser.connected());
  ASSERT_TRUE(browser.send("GET /callback HTTP/1.1\r\n\r\n"));
  auto connection = listener->next(SteadyClock::now() + 10s, {}, 200ms);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request(), "GET /callback HTTP/1.1\r\n\r\n");
  EXPECT_EQ(preconnect.read_to_end(), std::optional<std::string>("")) << "closed without an answer";
}

TEST(Win32LoopbackListener, NothingOnceTheDeadlinePassesOrAStopIsRequested) {
  // A request is always waiting: were the deadline or the stop ignored, it would be returned.
  enum class Ending { deadline_passed, stopped_before, stopped_while_waiting };
  for (const auto ending : {Ending::deadline_passed, Ending::stopped_before, Ending::stopped_while_waiting}) {
    SCOPED_TRACE(static_cast<int>(ending));
    auto listener = LoopbackListener::open(0);
    ASSERT_TRUE(listener) << listener.error();
    std::stop_source stop;
    std::optional<Client> browser;
    std::jthread late_browser;
    const auto send_request = [&] {
      browser.emplace(listener->port());
      (void)browser->send("GET /callback HTTP/1.1\r\n\r\n");
    };
    auto deadline = SteadyClock::now() + 60s;
    if (ending == Ending::deadline_passed) {
      send_request();
      deadline = SteadyClock::now() - 1ms;
    } else if (ending == Ending::stopped_before) {
      send_request();
      stop.request_stop();
    } else {
      // The browser comes only after the stop: whatever point the wait is at, it must not take it.
      late_browser = std::jthread([&] {
        stop.request_stop();
        send_request();
      });
    }
    EXPECT_FALSE(listener->next(deadline, stop.get_token(), 5s));
  }
}

TEST(Win32LoopbackListener, AnotherSocketCannotShareThePortAndItIsFreeAgainAfterALogin) {
  int port = 0;
  {
    auto listener = LoopbackListener::open(0);
    ASSERT_TRUE(listener) << listener.error();
    port = listener->port();
    EXPECT_FALSE(LoopbackListener::open(port));
    // Even with SO_REUSEADDR, as another program would try.
    const SOCKET thief = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL yes = TRUE;
    ::setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(thief, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::closesocket(thief);

    Client browser(port);
    ASSERT_TRUE(browser.send("GET /callback HTTP/1.1\r\n\r\n"));
    auto connection = listener->next(SteadyClock::now() + 10s, {}, 5s);
    ASSERT_TRUE(connection);
    connection->answer("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(browser.read_to_end());
  }
  auto again = LoopbackListener::open(port);
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace morvik
