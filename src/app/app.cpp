#include "app/app.hpp"
#include "app/settings_keys.hpp"

#include "common/launcher_identity.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"

#include <system_error>

namespace morvik {

std::filesystem::path launcher_data_dir(const Environment& env) {
  const auto appdata = env.get("APPDATA");
  const std::filesystem::path base = appdata && is_valid_utf8(*appdata) ? path_from_utf8(*appdata)
                                                                        : std::filesystem::path(".");
  return base / kProductName;
}

std::string install_base_dir(App& app) {
  auto base = app.settings().get_string(settings_keys::kBaseDirPath);
  return base.empty() ? path_to_utf8(app.folders().default_base_dir()) : base;
}

App::App(AppServices services)
    : m_services(std::move(services)),
      m_data_dir(launcher_data_dir(*m_services.env)),
      m_log(m_data_dir / "install.log", m_services.console),
      m_settings(m_data_dir / "config.json", m_log) {
  if (!m_services.registry) m_services.registry = std::make_unique<NoRegistry>();
  if (!m_services.processes) m_services.processes = make_system_process_list();
  // The game's own program, which holds its window.
  if (!m_services.game_window) m_services.game_window = make_game_window(*m_services.processes, "SkyrimSE.exe");
}

App::~App() {
  begin_closing();
  m_workers.wait_idle();
}

std::filesystem::path App::temp_dir() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    if (auto value = env().get(name); value && !value->empty()) return path_from_utf8(*value);
  }
  std::error_code ec;
  auto fallback = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(".") : fallback;
}

std::string App::asset_url(const std::filesystem::path& file) const {
  std::error_code ec;
  const auto full = std::filesystem::absolute(file, ec);
  return m_services.asset_prefix + percent_encode_component(path_to_utf8(ec ? file : full));
}

void App::attach_event_sink(std::shared_ptr<EventSink> sink) {
  const std::scoped_lock lock(m_sink_mutex);
  if (!m_sink) m_sink = std::move(sink);
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
  std::shared_ptr<EventSink> sink;
  {
    const std::scoped_lock lock(m_sink_mutex);
    sink = m_sink;
  }
  if (!sink) return;
  try {
    sink->emit(event, payload);
  } catch (...) {  // a page that cannot take the event does not concern the sender
  }
}

void emit_install_log(App& app, std::string_view phase, std::string_view text, std::int64_t total) {
  emit_install_progress(app, phase, text, 0, total);
}

void emit_install_progress(App& app, std::string_view phase, std::string_view text, std::int64_t index,
                           std::int64_t total) {
  app.emit(kEventInstallProgress,
           {{"phase", phase}, {"file", text}, {"index", index}, {"total", total}, {"skipped", false}});
}

}  // namespace morvik
