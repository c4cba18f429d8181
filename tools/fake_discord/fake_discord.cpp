#include "fake_discord.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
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

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;
    done += static_cast<std::size_t>(sent);
  }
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

}  // namespace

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
        const std::scoped_lock lock(m_mutex);
        clients[fd] = Client{++m_connections, {}};
        ++m_open;
        m_changed.notify_all();
      }
    }
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int fd = watched[i].fd;
      Client& client = clients[fd];
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      bool keep = got > 0;
      if (keep) client.buffer.append(chunk, static_cast<std::size_t>(got));
      while (keep && client.buffer.size() >= 8) {
        const std::uint32_t length = u32_at(client.buffer, 4);
        if (client.buffer.size() < 8 + std::size_t(length)) break;
        const std::uint32_t opcode = u32_at(client.buffer, 0);
        const std::string payload = client.buffer.substr(8, length);
        client.buffer.erase(0, 8 + std::size_t(length));
        handle(fd, client.number, opcode, payload, keep);
      }
      if (!keep) {
        ::close(fd);
        clients.erase(fd);
        const std::scoped_lock lock(m_mutex);
        --m_open;
        m_changed.notify_all();
      }
    }
  }
  for (const auto& [fd, client] : clients) ::close(fd);
}

void FakeDiscord::handle(int fd, int connection, std::uint32_t opcode, const std::string& payload, bool& keep) {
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
        send_all(fd, frame_bytes(2, json{{"code", 4000}, {"message", "Invalid Client ID"}}.dump()));
        report("refused a handshake for application " + id);
        keep = false;
        return;
      }
      if (m_options.behaviour == Behaviour::oversized_reply) {
        send_all(fd, frame_bytes(1, "").substr(0, 4) + std::string("\x00\x00\x10\x00", 4));
        return;
      }
      const std::string evt = m_options.behaviour == Behaviour::not_ready ? "ERROR" : "READY";
      send_all(fd, frame_bytes(1, json{{"cmd", "DISPATCH"},
                                       {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "demo"}}}}},
                                       {"evt", evt},
                                       {"nonce", nullptr}}
                                      .dump()));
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
      send_all(fd, frame_bytes(1, json{{"cmd", message.value("cmd", json())},
                                       {"data", activity},
                                       {"evt", nullptr},
                                       {"nonce", message.value("nonce", json())}}
                                      .dump()));
      report(describe_activity(activity));
      return;
    }
    case 2:  // close
      report("closed by the launcher");
      keep = false;
      return;
    case 3:  // ping
      send_all(fd, frame_bytes(4, payload));
      return;
    default:
      keep = false;
  }
}

}  // namespace morvik::fake
