#include "fake_discord.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace morvik::fake {
namespace {

using nlohmann::json;

std::string frame_bytes(std::uint32_t opcode, const std::string& payload) {
  std::string out;
  for (const std::uint32_t value : {opcode, static_cast<std::uint32_t>(payload.size())}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return out + payload;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::string text_of(const json& object, const char* key) {
  const json value = object.value(key, json());
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string describe_activity(const json& activity) {
  if (activity.is_null()) return "activity cleared";
  if (!activity.is_object()) return "activity that is not an object: " + activity.dump();
  std::string line = "activity: " + text_of(activity, "details") + " | " + text_of(activity, "state");
  if (activity.contains("party")) line += " | party " + activity["party"].dump();
  if (activity.contains("timestamps") && activity["timestamps"].is_object()) line += " | since " + activity["timestamps"].value("start", json()).dump();
  return line;
}

#ifdef _WIN32

// The pipe-name folder is not a folder on disk: there is nothing to create or remove.
HANDLE new_instance(const std::filesystem::path& name) {
  return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
}

// An overlapped operation with its own event; it must stay where it is while the operation runs.
struct Pending {
  Pending() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Pending() { ::CloseHandle(overlapped.hEvent); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  [[nodiscard]] HANDLE event() const { return overlapped.hEvent; }
  void restart() {
    const HANDLE event = overlapped.hEvent;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ::ResetEvent(event);
  }
  OVERLAPPED overlapped{};
};

// Ends the operation on `pipe` (if any is still running) and waits until the system is done with it.
void cancel(HANDLE pipe, Pending& operation) {
  ::CancelIoEx(pipe, &operation.overlapped);
  DWORD ignored = 0;
  ::GetOverlappedResult(pipe, &operation.overlapped, &ignored, TRUE);
}

// Writes `bytes` whole, unless the fake is being destroyed first (a client that never reads must
// not hold up the destructor).
void send_all(HANDLE pipe, const std::string& bytes, HANDLE stop) {
  Pending operation;
  std::size_t done = 0;
  while (done < bytes.size()) {
    operation.restart();
    const auto size = static_cast<DWORD>(bytes.size() - done);
    if (!::WriteFile(pipe, bytes.data() + done, size, nullptr, &operation.overlapped) && ::GetLastError() != ERROR_IO_PENDING) return;
    const HANDLE events[] = {operation.event(), stop};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      cancel(pipe, operation);
      return;
    }
    DWORD sent = 0;
    if (!::GetOverlappedResult(pipe, &operation.overlapped, &sent, FALSE) || sent == 0) return;
    done += sent;
  }
}

#else

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
}

#endif

}  // namespace

#ifdef _WIN32

FakeDiscord::FakeDiscord(Options options) : m_options(std::move(options)) {
  m_path = m_options.dir / ("discord-ipc-" + std::to_string(m_options.index));
  m_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The first instance exists before the constructor returns, so a client may connect at once.
  m_listening = new_instance(m_path);
  if (m_stop == nullptr || m_listening == INVALID_HANDLE_VALUE) {
    if (m_stop != nullptr) ::CloseHandle(m_stop);
    throw std::runtime_error("fake Discord: cannot listen on " + m_path.string());
  }
  m_thread = std::thread([this] { serve(); });
}

FakeDiscord::~FakeDiscord() {
  ::SetEvent(m_stop);
  m_thread.join();
  ::CloseHandle(m_stop);
}

#else

FakeDiscord::FakeDiscord(Options options) : m_options(std::move(options)) {
  m_path = m_options.dir / ("discord-ipc-" + std::to_string(m_options.index));
  std::filesystem::create_directories(m_options.dir);
  std::filesystem::remove(m_path);
  m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = m_path.string();
  if (m_listener < 0 || text.size() >= sizeof address.sun_path) throw std::runtime_error("fake Discord: bad socket");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 8) != 0 || ::pipe(m_wake) != 0) {
    throw std::runtime_error("fake Discord: cannot listen on " + text);
  }
  m_thread = std::thread([this] { serve(); });
}

FakeDiscord::~FakeDiscord() {
  (void)!::write(m_wake[1], "x", 1);
  m_thread.join();
  ::close(m_listener);
  ::close(m_wake[0]);
  ::close(m_wake[1]);
  std::error_code ignored;
  std::filesystem::remove(m_path, ignored);
}

#endif

std::vector<FakeDiscord::Frame> FakeDiscord::frames() {
  const std::scoped_lock lock(m_mutex);
  return m_frames;
}

int FakeDiscord::connections() {
  const std::scoped_lock lock(m_mutex);
  return m_connections;
}

int FakeDiscord::open_connections() {
  const std::scoped_lock lock(m_mutex);
  return m_open;
}

bool FakeDiscord::await(const std::function<bool(const Seen&)>& ready, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return ready(Seen{m_frames, m_connections, m_open}); });
}

void FakeDiscord::count_open(int change) {
  const std::scoped_lock lock(m_mutex);
  if (change > 0) ++m_connections;
  m_open += change;
  m_changed.notify_all();
}

#ifdef _WIN32

void FakeDiscord::serve() {
  struct Client {
    int number = 0;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    Pending read;
    char chunk[4096];
    std::string buffer;
  };
  // Every connected instance has one read running; the one instance left listening has its
  // ConnectNamedPipe running. (WaitForMultipleObjects watches up to 64 events: plenty for a test.)
  std::vector<std::unique_ptr<Client>> clients;
  Pending connecting;
  bool connected_early = false;
  const auto listen = [&] {
    connecting.restart();
    connected_early = false;
    if (::ConnectNamedPipe(m_listening, &connecting.overlapped)) return;
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) return;
    // The client came between CreateNamedPipeW and ConnectNamedPipe (ERROR_PIPE_CONNECTED), or came
    // and went already: either way there is no operation to wait for, only the event to set.
    connected_early = error == ERROR_PIPE_CONNECTED;
    ::SetEvent(connecting.event());
  };
  const auto start_read = [](Client& client) {
    client.read.restart();
    return ::ReadFile(client.pipe, client.chunk, sizeof client.chunk, nullptr, &client.read.overlapped) ||
           ::GetLastError() == ERROR_IO_PENDING;
  };
  listen();
  while (true) {
    std::vector<HANDLE> events{m_stop, connecting.event()};
    for (const auto& client : clients) events.push_back(client->read.event());
    const DWORD which = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 || which >= WAIT_OBJECT_0 + events.size()) break;
    if (which == WAIT_OBJECT_0 + 1) {
      DWORD ignored = 0;
      const bool connected = connected_early || ::GetOverlappedResult(m_listening, &connecting.overlapped, &ignored, FALSE);
      if (connected) {
        auto client = std::make_unique<Client>();
        client->pipe = m_listening;
        {
          const std::scoped_lock lock(m_mutex);
          client->number = m_connections + 1;
        }
        count_open(+1);
        if (start_read(*client)) {
          clients.push_back(std::move(client));
        } else {
          ::CloseHandle(client->pipe);
          count_open(-1);
        }
      } else {
        ::CloseHandle(m_listening);
      }
      m_listening = new_instance(m_path);
      if (m_listening == INVALID_HANDLE_VALUE) break;
      listen();
      continue;
    }
    const std::size_t index = which - WAIT_OBJECT_0 - 2;
    Client& client = *clients[index];
    DWORD got = 0;
    bool keep = ::GetOverlappedResult(client.pipe, &client.read.overlapped, &got, FALSE) != FALSE;
    if (keep) {
      client.buffer.append(client.chunk, got);
      std::string reply;
      keep = take_frames(client.number, client.buffer, reply);
      if (!reply.empty()) send_all(client.pipe, reply, m_stop);
    }
    if (keep) keep = start_read(client);
    if (!keep) {
      // No DisconnectNamedPipe: it would throw away an answer the client has not read yet (the
      // close frame for another application id); closing the handle lets the client read it first.
      ::CloseHandle(client.pipe);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
      count_open(-1);
    }
  }
  for (const auto& client : clients) {
    cancel(client->pipe, client->read);
    ::CloseHandle(client->pipe);
  }
  if (m_listening != INVALID_HANDLE_VALUE) {
    if (!connected_early) cancel(m_listening, connecting);
    ::CloseHandle(m_listening);
  }
}

#else

void FakeDiscord::serve() {
  struct Client {
    int number;
    std::string buffer;
  };
  std::map<int, Client> clients;
  while (true) {
    std::vector<pollfd> watched{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
    for (const auto& [fd, client] : clients) watched.push_back({fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) break;
    if (watched[1].revents & POLLIN) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        {
          const std::scoped_lock lock(m_mutex);
          clients[fd] = Client{m_connections + 1, {}};
        }
        count_open(+1);
      }
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      Client& client = clients[fd];
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      bool keep = got > 0;
      if (keep) {
        client.buffer.append(chunk, static_cast<std::size_t>(got));
        std::string reply;
        keep = take_frames(client.number, client.buffer, reply);
        if (!reply.empty()) send_all(fd, reply);
      }
      if (!keep) {
        ::close(fd);
        clients.erase(fd);
        count_open(-1);
      }
    }
  }
  for (const auto& [fd, client] : clients) ::close(fd);
}

#endif

bool FakeDiscord::take_frames(int connection, std::string& buffer, std::string& reply) {
  bool keep = true;
  while (keep && buffer.size() >= 8) {
    const std::uint32_t length = u32_at(buffer, 4);
    if (buffer.size() < 8 + std::size_t(length)) break;
    const std::uint32_t opcode = u32_at(buffer, 0);
    const std::string payload = buffer.substr(8, length);
    buffer.erase(0, 8 + std::size_t(length));
    handle(connection, opcode, payload, reply, keep);
  }
  return keep;
}

void FakeDiscord::handle(int connection, std::uint32_t opcode, const std::string& payload, std::string& reply, bool& keep) {
  {
    const std::scoped_lock lock(m_mutex);
    m_frames.push_back(Frame{connection, opcode, payload});
    m_changed.notify_all();
  }
  const json message = json::parse(payload, nullptr, false);
  const auto report = [this](const std::string& line) {
    if (m_options.report) m_options.report(line);
  };
  if (m_options.behaviour == Behaviour::silent) return;
  switch (opcode) {
    case 0: {  // handshake
      const std::string id = message.is_object() ? text_of(message, "client_id") : std::string();
      if (!m_options.client_id.empty() && id != m_options.client_id) {
        reply += frame_bytes(2, json{{"code", 4000}, {"message", "Invalid Client ID"}}.dump());
        report("refused a handshake for application " + id);
        keep = false;
        return;
      }
      if (m_options.behaviour == Behaviour::oversized_reply) {
        reply += frame_bytes(1, "").substr(0, 4) + std::string("\x00\x00\x10\x00", 4);
        return;
      }
      const std::string evt = m_options.behaviour == Behaviour::not_ready ? "ERROR" : "READY";
      reply += frame_bytes(1, json{{"cmd", "DISPATCH"},
                                   {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "demo"}}}}},
                                   {"evt", evt},
                                   {"nonce", nullptr}}
                                  .dump());
      report("connected (application " + id + ")");
      return;
    }
    case 1: {  // command
      if (!message.is_object()) {
        keep = false;  // Discord drops a peer that sends anything but a JSON object
        return;
      }
      const json args = message.value("args", json::object());
      const json activity = args.is_object() ? args.value("activity", json()) : json();
      reply += frame_bytes(1, json{{"cmd", message.value("cmd", json())},
                                   {"data", activity},
                                   {"evt", nullptr},
                                   {"nonce", message.value("nonce", json())}}
                                  .dump());
      report(describe_activity(activity));
      return;
    }
    case 2:  // close
      report("closed by the launcher");
      keep = false;
      return;
    case 3:  // ping
      reply += frame_bytes(4, payload);
      return;
    default:
      keep = false;
  }
}

}  // namespace morvik::fake
