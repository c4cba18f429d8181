#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <map>

#include "app/app_state.hpp"
#include "app/clock.hpp"
#include "app/events.hpp"
#include "app/log.hpp"
#include "app/settings_store.hpp"
#include "app/worker_pool.hpp"
#include "platform/environment.hpp"
#include "platform/game_window.hpp"
#include "platform/http_client.hpp"
#include "platform/opener.hpp"
#include "platform/process_list.hpp"
#include "platform/registry.hpp"
#include "platform/system_folders.hpp"

namespace morvik {

// Waits the launcher applies to its own network calls; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds request{10'000};      // JSON GET (as every caller passes it) and JSON POST
  std::chrono::milliseconds download{3'600'000};  // one whole file transfer
  std::chrono::seconds stall{30};                 // a download under 1 KiB/s for this long is abandoned
  std::chrono::milliseconds local_ipc{3'000};     // one read or write on the Discord client's socket
};

// What the process (or a test) plugs into the launcher.
struct AppServices {
  std::unique_ptr<Environment> env;
  std::unique_ptr<SystemFolders> folders;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<FolderPicker> picker;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<HttpClient> api_http;       // never follows redirects
  std::unique_ptr<HttpClient> download_http;  // follows redirects, each hop checked
  std::unique_ptr<Registry> registry;
  std::unique_ptr<ProcessList> processes;  // unset: the system's own list
  std::unique_ptr<GameWindow> game_window;  // unset: the system's, found through `processes`
  Log::Console console = Log::Console::standard_output;
  Timeouts timeouts;
  std::string asset_prefix;  // how the page addresses a file on disk (the shell's asset scheme)
  std::filesystem::path fallback_resource_dir;  // the launcher's own files when no installed folder has them
  std::function<void(int)> exit_application;    // ends the launcher (the window's clean exit); none headless
  std::function<std::optional<std::string>()> machine_id;  // the system's machine id, as stored
};

// The launcher's context: one per process (and one per test). It holds the shared state cells
// and the services; functions take what they need from it.
class App {
 public:
  explicit App(AppServices services);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Environment& env() { return *m_services.env; }
  [[nodiscard]] SystemFolders& folders() { return *m_services.folders; }
  [[nodiscard]] Opener& opener() { return *m_services.opener; }
  [[nodiscard]] FolderPicker& picker() { return *m_services.picker; }
  [[nodiscard]] Clock& clock() { return *m_services.clock; }
  [[nodiscard]] HttpClient& api_http() { return *m_services.api_http; }
  [[nodiscard]] HttpClient& download_http() { return *m_services.download_http; }
  [[nodiscard]] Registry& registry() { return *m_services.registry; }
  [[nodiscard]] const ProcessList& processes() const { return *m_services.processes; }
  [[nodiscard]] GameWindow& game_window() { return *m_services.game_window; }
  // Requested when the context is about to end: tasks that would otherwise run on (the Rich
  // Presence cycle) end at their next wait.
  [[nodiscard]] std::stop_token closing() const { return m_closing.get_token(); }
  // Asks such tasks to end (the destructor does it too, before it waits for the workers).
  void begin_closing() { m_closing.request_stop(); }
  [[nodiscard]] const std::filesystem::path& fallback_resource_dir() const { return m_services.fallback_resource_dir; }
  [[nodiscard]] const Timeouts& timeouts() const { return m_services.timeouts; }
  [[nodiscard]] std::optional<std::string> machine_id() const {
    return m_services.machine_id ? m_services.machine_id() : std::nullopt;
  }
  // Asks the shell to end the launcher with `code`.
  void request_exit(int code) const {
    if (m_services.exit_application) m_services.exit_application(code);
  }
  // The user's temporary folder.
  [[nodiscard]] std::filesystem::path temp_dir();
  // The address under which the page can load a file of the news cache.
  [[nodiscard]] std::string asset_url(const std::filesystem::path& file) const;
  [[nodiscard]] Log& log() { return m_log; }
  [[nodiscard]] SettingsStore& settings() { return m_settings; }
  [[nodiscard]] AppState& state() { return m_state; }
  [[nodiscard]] WorkerPool& workers() { return m_workers; }
  // The service object of one area (its own cells and caches), made on first use; a type that
  // takes the App is given it. Lives as long as the App.
  template <typename T>
  [[nodiscard]] T& service();
  // "Morvik Launcher" inside APPDATA, or inside the working directory when APPDATA is unusable.
  [[nodiscard]] const std::filesystem::path& data_dir() const { return m_data_dir; }

  // The first sink attached receives every later event; events emitted before that are dropped.
  // The app keeps the sink alive, so an event can never reach a sink that is gone.
  void attach_event_sink(std::shared_ptr<EventSink> sink);
  void emit(std::string_view event, const nlohmann::json& payload);

 private:
  AppServices m_services;
  std::filesystem::path m_data_dir;
  Log m_log;
  SettingsStore m_settings;
  AppState m_state;
  std::stop_source m_closing;
  std::mutex m_sink_mutex;
  std::shared_ptr<EventSink> m_sink;
  std::recursive_mutex m_area_mutex;  // recursive: a service may ask for another while it is made
  std::map<std::type_index, std::shared_ptr<void>> m_area_services;
  WorkerPool m_workers;  // last: its threads end before the rest of the context goes away
};

template <typename T>
T& App::service() {
  const std::scoped_lock lock(m_area_mutex);
  std::shared_ptr<void>& slot = m_area_services[std::type_index(typeid(T))];
  if (!slot) {
    if constexpr (std::is_constructible_v<T, App&>) {
      slot = std::make_shared<T>(*this);
    } else {
      slot = std::make_shared<T>();
    }
  }
  return *static_cast<T*>(slot.get());
}

[[nodiscard]] std::filesystem::path launcher_data_dir(const Environment& env);

// The installation base folder: `baseDirPath` when set, else the platform's default.
[[nodiscard]] std::string install_base_dir(App& app);

}  // namespace morvik
