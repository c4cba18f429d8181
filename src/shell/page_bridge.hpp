#pragma once

// What both window shells (GTK and WebView2) decide alike about the page: which addresses are the
// launcher's own, where a navigation may go, which permissions the page gets, and the messages that
// travel between the page and the native side. Only the engine calls differ per shell.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "shell/asset_scheme.hpp"

namespace morvik {

// The window's size in logical pixels, and the smallest it may become.
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 1024;
inline constexpr int kWindowMinHeight = 600;
inline constexpr std::string_view kWindowTitle = "Morvik Kveld Launcher";

// The address of a page file ("index.html" → "morvik://localhost/index.html").
[[nodiscard]] std::string page_url(std::string_view path);

enum class NavigationVerdict {
  stay,          // the launcher's own page: let it load
  open_outside,  // a web address: cancel it here and give it to the system browser
  drop,          // anything else (file:, javascript:, data:, other schemes): cancel it and forget it
};

// What happens to a navigation (or a new window) that the page starts toward `url`.
[[nodiscard]] NavigationVerdict navigation_verdict(std::string_view url);

// Whether `url` may be handed to the system opener: only web addresses, whatever the page asks;
// anything else (file:, mailto:, custom schemes) could start a program.
[[nodiscard]] bool is_web_address(std::string_view url);

enum class PermissionKind { microphone, camera, device_list, other };

// The voice settings' microphone test: the launcher's own page may open a microphone and list the
// devices; every other request, and every request of another page, is refused.
[[nodiscard]] bool permission_allowed(std::string_view page, PermissionKind kind);

enum class WindowEdge { north, south, east, west, north_east, north_west, south_east, south_west };

// The window operations the page's own title bar and edges send.
struct WindowOperation {
  enum class Kind { minimize, toggle_maximize, close, drag, resize } kind;
  WindowEdge edge = WindowEdge::south_east;  // for resize
};

struct InvokeMessage {
  std::int64_t id;
  std::string command;
  nlohmann::json args;
};
struct ShownMessage {};

using PageMessage = std::variant<InvokeMessage, WindowOperation, ShownMessage>;

// One message of the page, as bridge.js sends it (a JSON text); nothing for anything malformed.
[[nodiscard]] std::optional<PageMessage> parse_page_message(std::string_view text);

// The page is told the outcome of call `id`, and events, by one JSON message each; bridge.js takes
// both through window.__morvikNative.receive.
[[nodiscard]] nlohmann::json settle_message(std::int64_t id, const CommandResult& result);
[[nodiscard]] nlohmann::json event_message(std::string_view event, const nlohmann::json& payload);

class Log;

// The page's first paint, reported once per window: a log line with the time since the launcher
// started, then `on_shown` (what the start-up benchmark and the tests wait for).
class FirstPaint {
 public:
  FirstPaint(std::chrono::steady_clock::time_point started, std::function<void()> on_shown)
      : m_started(started), m_on_shown(std::move(on_shown)) {}
  void seen(Log& log);

 private:
  std::chrono::steady_clock::time_point m_started;
  std::function<void()> m_on_shown;
  bool m_reported = false;
};

// A JSON value as text that is safe inside a script or a message: ASCII only, invalid UTF-8 replaced,
// so no character can end a script early.
[[nodiscard]] std::string ascii_json(const nlohmann::json& value);

}  // namespace morvik
