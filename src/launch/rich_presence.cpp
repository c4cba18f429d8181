#include "launch/rich_presence.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "api/community.hpp"
#include "api/server_api.hpp"
#include "app/app.hpp"
#include "app/settings_keys.hpp"
#include "app/task_kit.hpp"
#include "common/json_text.hpp"
#include "common/random.hpp"
#include "platform/local_ipc.hpp"
#include "platform/process.hpp"

namespace morvik {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr auto kCycle = std::chrono::seconds(10);
constexpr std::int64_t kDefaultMaxPlayers = 1200;
// Frames read after a command before its reply: Discord may ping in between.
constexpr int kFramesPerReply = 4;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

// An integer that fits in 64 bits, from a JSON number without a fraction.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A random version-4 UUID in its hyphenated form.
std::optional<std::string> random_uuid() {
  auto hex = secure_random_hex(16);
  if (!hex) return std::nullopt;
  (*hex)[12] = '4';                                                // version 4
  (*hex)[16] = "89ab"[std::stoi(hex->substr(16, 1), nullptr, 16) & 3];  // the RFC 4122 variant
  return hex->substr(0, 8) + "-" + hex->substr(8, 4) + "-" + hex->substr(12, 4) + "-" + hex->substr(16, 4) + "-" +
         hex->substr(20);
}

bool is_decimal_id(std::string_view text) {
  return !text.empty() && text.size() <= 20 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The one presence task and its connection to the Discord client.
class RichPresence {
 public:
  explicit RichPresence(App& app) : m_app(app) {}

  // Moves the switch (`on`), or applies it again with its last position after the setting
  // changed (nothing). The switch's position, the setting and the task's state are read and
  // changed under one lock, so a save and a game poll that cross each other cannot leave the
  // presence in the state of the older of the two.
  void apply(std::optional<bool> on) {
    std::unique_lock lock(m_mutex);
    if (on) m_app.state().presence_allowed.store(*on);
    bool wanted = m_app.state().presence_allowed.load() &&
                  m_app.settings().get(settings_keys::kDiscordPresence) == true;
    if (wanted && !discord_application_id(m_app.env())) {
      if (!std::exchange(m_missing_id_logged, true)) {
        m_app.log().write("[presence] off: no Discord application id is set (MORVIK_DISCORD_APP_ID)");
      }
      wanted = false;
    }
    m_wanted = wanted;
    if (!wanted) {
      m_off.request_stop();  // a status request on its way is abandoned
      m_wake.notify_all();   // an ending presence stops waiting out its cycle
      return;
    }
    if (m_task_exists) return;
    m_task_exists = true;
    m_off = std::stop_source();
    try {
      m_app.workers().submit([this] { run(); });
    } catch (...) {
      m_task_exists = false;  // no thread to spare: the next switch-on tries again
    }
  }

 private:
  bool wanted() {
    const std::scoped_lock lock(m_mutex);
    return m_wanted && !m_app.closing().stop_requested();
  }

  void run() {
    // Closing the launcher ends the presence like a switch-off.
    const std::stop_callback on_closing(m_app.closing(), [this] {
      const std::scoped_lock lock(m_mutex);
      m_off.request_stop();
      m_wake.notify_all();
    });
    try {
      cycles();
    } catch (const std::exception& error) {
      drop_connection();
      const std::scoped_lock lock(m_mutex);
      m_task_exists = false;
      m_app.log().write(std::string("[presence] stopped: ") + error.what());
    }
  }

  void cycles() {
    std::int64_t start_s = m_app.clock().now_ms() / 1000;
    m_app.log().write("[presence] started");
    while (true) {
      if (!wanted()) {
        clear_and_close();
        std::unique_lock lock(m_mutex);
        if (!m_wanted || m_app.closing().stop_requested()) {
          m_task_exists = false;
          lock.unlock();
          m_app.log().write("[presence] stopped");
          return;
        }
        // Switched on again while this one was ending: it goes on as a new presence.
        m_off = std::stop_source();
        lock.unlock();
        m_app.log().write("[presence] stopped");
        start_s = m_app.clock().now_ms() / 1000;
        m_app.log().write("[presence] started");
      }
      auto status = server_status();
      if (!wanted()) continue;  // switched off during the request: clear at once
      show(presence_activity(status, m_app.settings().snapshot(), start_s));
      std::unique_lock lock(m_mutex);
      (void)wait_for(m_app.clock(), m_wake, lock, m_app.closing(), kCycle, [this] { return !m_wanted; });
    }
  }

  std::optional<Json> server_status() {
    std::stop_token off;
    {
      const std::scoped_lock lock(m_mutex);
      off = m_off.get_token();
    }
    auto reply = json_get(m_app.api_http(), api_url(m_app.env(), "/api/status") + server_query(m_app.settings()), {},
                          m_app.timeouts().request, off);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }

  void show(const OrderedJson& activity) {
    const std::scoped_lock lock(m_connection_mutex);
    if (!m_connection) m_connection = connect();
    if (m_connection && !send_activity(*m_connection, activity)) m_connection.reset();  // the next cycle connects again
  }

  void clear_and_close() {
    const std::scoped_lock lock(m_connection_mutex);
    auto connection = std::exchange(m_connection, nullptr);
    if (!connection) return;
    (void)send_activity(*connection, nullptr);
    (void)connection->write_all(encode_ipc_frame(IpcOpcode::close, "{}"), m_app.timeouts().local_ipc);
  }

  void drop_connection() {
    const std::scoped_lock lock(m_connection_mutex);
    m_connection.reset();
  }

  // A connection whose handshake Discord answered with READY; nothing otherwise (nothing is
  // logged: Discord not running is the common case).
  std::unique_ptr<LocalChannel> connect() {
    const auto client_id = discord_application_id(m_app.env());
    if (!client_id) return nullptr;
    const auto timeout = m_app.timeouts().local_ipc;
    auto channel = open_discord_ipc(m_app.env(), timeout);
    if (!channel) return nullptr;
    const OrderedJson hello{{"v", 1}, {"client_id", *client_id}};
    if (!channel->write_all(encode_ipc_frame(IpcOpcode::handshake, hello.dump()), timeout)) return nullptr;
    const auto answer = read_ipc_frame(*channel, timeout);
    if (!answer || answer->opcode != static_cast<std::uint32_t>(IpcOpcode::frame) || !answer->payload.is_object() ||
        answer->payload.value("evt", Json()) != "READY") {
      return nullptr;  // a close frame (an unknown application id, say) or anything else
    }
    return channel;
  }

  // Sends SET_ACTIVITY and reads its reply, so that Discord's answers never pile up unread in
  // the socket over hours of play.
  bool send_activity(LocalChannel& channel, const OrderedJson& activity) {
    const auto nonce = random_uuid();
    if (!nonce) return false;
    const OrderedJson command{{"cmd", "SET_ACTIVITY"},
                              {"args", OrderedJson{{"pid", current_process_id()}, {"activity", activity}}},
                              {"nonce", *nonce}};
    const auto timeout = m_app.timeouts().local_ipc;
    if (!channel.write_all(encode_ipc_frame(IpcOpcode::frame, command.dump()), timeout)) return false;
    for (int i = 0; i < kFramesPerReply; ++i) {
      auto frame = read_ipc_frame(channel, timeout);
      if (!frame) return false;
      switch (static_cast<IpcOpcode>(frame->opcode)) {
        case IpcOpcode::frame:
          return true;  // the reply (an error reply too: the connection itself is sound)
        case IpcOpcode::ping:
          if (!channel.write_all(encode_ipc_frame(IpcOpcode::pong, frame->payload.dump()), timeout)) return false;
          break;
        case IpcOpcode::pong:
          break;
        default:
          return false;  // a close frame or an opcode Discord does not send
      }
    }
    return false;
  }

  App& m_app;
  std::mutex m_mutex;  // guards the members down to m_off
  std::condition_variable_any m_wake;
  bool m_wanted = false;
  bool m_task_exists = false;
  bool m_missing_id_logged = false;
  std::stop_source m_off;  // requested by a switch-off: ends a status request on its way
  std::mutex m_connection_mutex;
  std::unique_ptr<LocalChannel> m_connection;
};

}  // namespace

std::string encode_ipc_frame(IpcOpcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  put_u32(out, static_cast<std::uint32_t>(opcode));
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::optional<IpcFrame> read_ipc_frame(LocalChannel& channel, std::chrono::milliseconds timeout) {
  const auto header = channel.read_exact(8, timeout);
  if (!header) return std::nullopt;
  const std::uint32_t length = get_u32(std::string_view(*header).substr(4));
  if (length > kMaxIpcPayload) return std::nullopt;
  const auto payload = channel.read_exact(length, timeout);
  if (!payload) return std::nullopt;
  auto json = parse_json_bounded(*payload);
  if (!json) return std::nullopt;
  return IpcFrame{.opcode = get_u32(*header), .payload = std::move(*json)};
}

std::optional<std::string> discord_application_id(const Environment& env) {
  if (auto id = env.get("MORVIK_DISCORD_APP_ID"); id && !id->empty()) {
    if (is_decimal_id(*id)) return *id;
    return std::nullopt;
  }
  if (is_decimal_id(kDiscordApplicationId)) return std::string(kDiscordApplicationId);
  return std::nullopt;
}

OrderedJson presence_activity(const std::optional<Json>& status, const Json& settings, std::int64_t start_s) {
  std::optional<std::int64_t> players;
  if (status && status->is_object() && status->value("status", Json()) == "online" && status->contains("players")) {
    players = whole_number(status->at("players"));
  }
  std::int64_t max = kDefaultMaxPlayers;
  if (const auto active = SettingsStore::active_server_of(settings); active && active->is_object()) {
    // A count of zero or less cannot be a server's size (and Discord refuses such a party).
    if (const auto it = active->find("maxPlayers"); it != active->end()) {
      const auto given = whole_number(*it);
      max = given && *given > 0 ? *given : kDefaultMaxPlayers;
    }
  }
  OrderedJson activity;
  activity["state"] = players ? std::to_string(*players) + "/" + std::to_string(max) + " players online" : "server offline";
  activity["details"] = "Playing Morvik Kveld";
  activity["timestamps"] = OrderedJson{{"start", start_s}};
  if (players && *players > 0) {
    activity["party"] = OrderedJson{{"id", "morvik-kveld"},
                                    {"size", OrderedJson::array({clamp_i32(std::min(*players, max)), clamp_i32(max)})}};
  }
  activity["assets"] = OrderedJson{{"large_image", "morvik"},
                                   {"large_text", "Morvik Kveld"},
                                   {"small_image", "morviklogoofficial"},
                                   {"small_text", "SkyMP"}};
  activity["buttons"] = OrderedJson::array({OrderedJson{{"label", "Website"}, {"url", std::string(kDefaultApiBaseUrl)}}});
  return activity;
}

void presence_switch(App& app, bool on) { app.service<RichPresence>().apply(on); }

void presence_reapply(App& app) { app.service<RichPresence>().apply(std::nullopt); }

}  // namespace morvik
