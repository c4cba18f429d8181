#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/local_ipc.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left before `deadline`, never INFINITE: a wait must end by the deadline.
DWORD remaining_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() {
    if (m_handle != nullptr) ::CloseHandle(m_handle);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  [[nodiscard]] HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  HANDLE m_handle;
};

// The user a process runs as, as its TOKEN_USER (the SID lives in the same buffer).
std::vector<std::uint8_t> token_user_of(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

// Whether the program that created `pipe` runs as this user. A pipe name is open to every user of
// the machine, so anyone could have created "discord-ipc-0" before Discord started and would
// otherwise read what the launcher sends.
bool served_by_current_user(HANDLE pipe) {
  if (::GetFileType(pipe) != FILE_TYPE_PIPE) return false;  // a file that happens to have the name
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) return false;
  const OwnedHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
  if (!server) return false;
  const auto theirs = token_user_of(server.get());
  const auto ours = token_user_of(::GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return false;
  const auto* their_user = reinterpret_cast<const TOKEN_USER*>(theirs.data());
  const auto* our_user = reinterpret_cast<const TOKEN_USER*>(ours.data());
  return ::EqualSid(their_user->User.Sid, our_user->User.Sid) != FALSE;
}

class PipeChannel final : public LocalChannel {
 public:
  explicit PipeChannel(HANDLE pipe)
      : m_pipe(pipe), m_read_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        m_write_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  [[nodiscard]] bool usable() const { return m_pipe && m_read_done && m_write_done; }
  [[nodiscard]] HANDLE pipe() const { return m_pipe.get(); }

  bool write_all(std::string_view bytes, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxChunk));
      const auto sent = transfer(m_write_done.get(), const_cast<char*>(bytes.data()), chunk, deadline, true);
      if (!sent || (*sent == 0 && SteadyClock::now() >= deadline)) return false;
      bytes.remove_prefix(*sent);
    }
    return true;
  }

  std::optional<std::string> read_exact(std::size_t size, std::chrono::milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    std::string out(size, '\0');
    std::size_t have = 0;
    while (have < size) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - have, kMaxChunk));
      const auto got = transfer(m_read_done.get(), out.data() + have, chunk, deadline, false);
      if (!got || (*got == 0 && SteadyClock::now() >= deadline)) return std::nullopt;
      have += *got;
    }
    return out;
  }

 private:
  static constexpr std::size_t kMaxChunk = 1 << 20;

  // One overlapped read or write, waited for until `deadline`: the bytes moved, or nothing on
  // failure, a closed peer or the time-out. A pipe handle has no time-out of its own, so an
  // operation still pending at the deadline is cancelled; the OVERLAPPED must outlive it, hence
  // the wait for the cancellation to land before returning.
  std::optional<DWORD> transfer(HANDLE done_event, char* data, DWORD size, SteadyClock::time_point deadline, bool write) {
    OVERLAPPED operation{};
    operation.hEvent = done_event;
    const BOOL finished = write ? ::WriteFile(m_pipe.get(), data, size, nullptr, &operation)
                                : ::ReadFile(m_pipe.get(), data, size, nullptr, &operation);
    if (!finished) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (::WaitForSingleObject(done_event, remaining_ms(deadline)) != WAIT_OBJECT_0) {
          ::CancelIoEx(m_pipe.get(), &operation);
        }
      } else if (error != ERROR_MORE_DATA) {
        return std::nullopt;  // ERROR_BROKEN_PIPE and the like: the peer is gone
      }
    }
    DWORD moved = 0;
    if (::GetOverlappedResult(m_pipe.get(), &operation, &moved, TRUE)) return moved;
    // A server in message mode hands a long message over in pieces; the rest comes with the next
    // read. Anything else, a cancellation included, ends the exchange.
    if (::GetLastError() == ERROR_MORE_DATA) return moved;
    return std::nullopt;
  }

  OwnedHandle m_pipe;
  OwnedHandle m_read_done;
  OwnedHandle m_write_done;
};

// A connection to the pipe `name`, kept only when the program serving it runs as this user.
std::unique_ptr<LocalChannel> connect_own_pipe(const std::wstring& name, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (true) {
    // Identification level only: the server may learn who connected but cannot act as this user.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      auto channel = std::make_unique<PipeChannel>(pipe);
      if (!channel->usable() || !served_by_current_user(channel->pipe())) return nullptr;
      return channel;
    }
    if (::GetLastError() != ERROR_PIPE_BUSY) return nullptr;
    // Every instance of the pipe is taken, usually by another program connecting at the same
    // moment: Discord opens a new one soon after. A wait of 0 would mean the server's default, so
    // the loop ends before the deadline's last millisecond instead.
    const DWORD left = remaining_ms(deadline);
    if (left == 0 || !::WaitNamedPipeW(name.c_str(), left)) return nullptr;
    // The freed instance may have gone to someone else in between: try again while time is left.
  }
}

}  // namespace

std::vector<std::filesystem::path> discord_ipc_dirs(const Environment& env) {
  if (auto dir = env.get("MORVIK_DISCORD_IPC_DIR"); dir && !dir->empty()) return {std::filesystem::path(win32::widen(*dir))};
  return {std::filesystem::path(L"\\\\.\\pipe\\")};
}

std::unique_ptr<LocalChannel> open_discord_ipc(const Environment& env, std::chrono::milliseconds timeout) {
  for (const auto& dir : discord_ipc_dirs(env)) {
    for (int n = 0; n < 10; ++n) {
      const std::filesystem::path name = dir / (L"discord-ipc-" + std::to_wstring(n));
      if (auto channel = connect_own_pipe(name.native(), timeout)) return channel;
    }
  }
  return nullptr;
}

}  // namespace morvik
