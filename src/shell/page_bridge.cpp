#include "shell/page_bridge.hpp"

#include "app/log.hpp"
#include "common/json_text.hpp"

namespace morvik {

std::string page_url(std::string_view path) { return std::string(kPageOrigin) + "/" + std::string(path); }

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

NavigationVerdict navigation_verdict(std::string_view url) {
  if (is_page_address(url)) return NavigationVerdict::stay;
  if (is_web_address(url)) return NavigationVerdict::open_outside;
  return NavigationVerdict::drop;
}

bool permission_allowed(std::string_view page, PermissionKind kind) {
  if (!is_page_address(page)) return false;
  return kind == PermissionKind::microphone || kind == PermissionKind::device_list;
}

namespace {

std::optional<WindowEdge> edge_named(std::string_view name) {
  static constexpr std::pair<std::string_view, WindowEdge> kEdges[] = {
      {"n", WindowEdge::north},       {"s", WindowEdge::south},       {"e", WindowEdge::east},
      {"w", WindowEdge::west},        {"ne", WindowEdge::north_east}, {"nw", WindowEdge::north_west},
      {"se", WindowEdge::south_east}, {"sw", WindowEdge::south_west},
  };
  for (const auto& [text, edge] : kEdges) {
    if (text == name) return edge;
  }
  return std::nullopt;
}

std::optional<WindowOperation> window_operation(const nlohmann::json& message) {
  const auto& op = json_member(message, "op");
  if (!op.is_string()) return std::nullopt;
  const auto name = op.get<std::string>();
  using Kind = WindowOperation::Kind;
  if (name == "minimize") return WindowOperation{Kind::minimize};
  if (name == "toggle-maximize") return WindowOperation{Kind::toggle_maximize};
  if (name == "close") return WindowOperation{Kind::close};
  if (name == "drag") return WindowOperation{Kind::drag};
  if (name == "resize") {
    const auto& edge = json_member(message, "edge");
    if (!edge.is_string()) return std::nullopt;
    if (auto named = edge_named(edge.get<std::string>())) return WindowOperation{Kind::resize, *named};
  }
  return std::nullopt;
}

}  // namespace

std::optional<PageMessage> parse_page_message(std::string_view text) {
  const auto message = parse_json_bounded(text).value_or(nlohmann::json());
  const auto& kind = json_member(message, "kind");
  if (!kind.is_string()) return std::nullopt;
  if (kind == "window") {
    if (auto op = window_operation(message)) return *op;
    return std::nullopt;
  }
  if (kind == "shown") return ShownMessage{};
  if (kind != "invoke") return std::nullopt;
  const auto& id = json_member(message, "id");
  const auto& command = json_member(message, "command");
  if (!id.is_number_integer() || !command.is_string()) return std::nullopt;
  const auto& args = json_member(message, "args");
  return InvokeMessage{id.get<std::int64_t>(), command.get<std::string>(),
                       message.contains("args") ? args : nlohmann::json::object()};
}

nlohmann::json settle_message(std::int64_t id, const CommandResult& result) {
  return nlohmann::json{{"kind", "settle"},
                        {"id", id},
                        {"ok", result.has_value()},
                        {"value", result ? *result : nlohmann::json(result.error())}};
}

nlohmann::json event_message(std::string_view event, const nlohmann::json& payload) {
  return nlohmann::json{{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}};
}

void FirstPaint::seen(Log& log) {
  if (m_reported) return;
  m_reported = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started);
  log.write("[shell] page shown after " + std::to_string(elapsed.count()) + " ms");
  if (m_on_shown) m_on_shown();
}

std::string ascii_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace morvik
