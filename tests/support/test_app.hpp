#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace morvik::test {

class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override;
  [[nodiscard]] std::vector<std::string> opened();
  void fail_with(std::string error);

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_opened;
  std::optional<std::string> m_error;
};

class ScriptedPicker final : public FolderPicker {
 public:
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> answer;
  std::vector<std::string> titles;
};

// System folders a test decides: the Windows default base folder, no Steam guesses and no
// installed resource folder unless the test sets them.
class FixedFolders final : public SystemFolders {
 public:
  explicit FixedFolders(std::filesystem::path base) : m_base(std::move(base)) {}
  [[nodiscard]] std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
  [[nodiscard]] std::filesystem::path default_base_dir() const override { return m_base; }
  [[nodiscard]] std::vector<std::filesystem::path> steam_library_guesses() const override { return steam_guesses; }
  [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const override { return installed_resources; }
  [[nodiscard]] std::optional<std::filesystem::path> downloads_dir() const override { return downloads; }

  std::vector<std::filesystem::path> steam_guesses;
  std::optional<std::filesystem::path> installed_resources;
  std::optional<std::filesystem::path> downloads;  // the desktop's download folder, none unless set

 private:
  std::filesystem::path m_base;
};

// HKEY_LOCAL_MACHINE as a test lays it out.
class FakeRegistry final : public Registry {
 public:
  [[nodiscard]] std::optional<std::string> machine_string(std::string_view key, std::string_view value) const override;
  [[nodiscard]] std::vector<std::string> machine_subkeys(std::string_view key) const override;

  void set(std::string key, std::string value, std::string data);
  // Subkeys are listed in the order they were added, as the registry enumerates them.
  void add_subkey(std::string key, std::string subkey);

 private:
  std::map<std::pair<std::string, std::string>, std::string> m_values;
  std::map<std::string, std::vector<std::string>, std::less<>> m_subkeys;
};

class CollectingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override;
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> events();
  // The texts (`file`) of the install:progress events so far.
  [[nodiscard]] std::vector<std::string> progress_texts();
  void clear();
  // Called on the emitting thread after each event is recorded (a test's reaction at an exact
  // moment of a run); set it before the run starts.
  void on_event(std::function<void(std::string_view, const nlohmann::json&)> reaction);

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, nlohmann::json>> m_events;
  std::function<void(std::string_view, const nlohmann::json&)> m_reaction;
};

enum class TestClock {
  system,    // real time
  skipping,  // waits pass at once (see SkippingClock)
  manual,    // time moves only when the test moves it (see ManualClock)
};

struct TestAppOptions {
  TestClock clock = TestClock::system;
  bool attach_sink = true;
  std::optional<std::string> api_url;  // unset: a closed loopback port, so nothing leaves the machine
  std::string trusted_ca;              // a certificate file the HTTP clients trust (tests' HTTPS hosts)
  Timeouts timeouts{.request = std::chrono::milliseconds(2'000),
                    .download = std::chrono::milliseconds(10'000),
                    .stall = std::chrono::seconds(30)};
};

// Options for a test app whose backend is at `api_url`.
[[nodiscard]] inline TestAppOptions backend_at(std::string api_url) {
  TestAppOptions options;
  options.api_url = std::move(api_url);
  return options;
}

// A launcher context of its own in a temporary folder: APPDATA, LOCALAPPDATA and USERPROFILE
// point inside it, the opener and picker record, the HTTP clients are the real ones, and every
// implemented command is registered.
class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  // Runs a command as the page would and waits for its answer.
  CommandResult call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

  [[nodiscard]] App& app() { return *m_app; }
  [[nodiscard]] Dispatcher& dispatcher() { return *m_dispatcher; }
  [[nodiscard]] MapEnvironment& env() { return *m_env; }
  [[nodiscard]] RecordingOpener& opener() { return *m_opener; }
  [[nodiscard]] ScriptedPicker& picker() { return *m_picker; }
  [[nodiscard]] FixedFolders& folders() { return *m_folders; }
  [[nodiscard]] FakeRegistry& registry() { return *m_registry; }
  // The clock the options asked for (nothing for the system clock).
  [[nodiscard]] SkippingClock* skipping_clock() { return m_skipping_clock; }
  [[nodiscard]] ManualClock* manual_clock() { return m_manual_clock; }
  // What the system's machine id reads as (nothing: unreadable).
  void set_machine_id(std::optional<std::string> id) { *m_machine_id = std::move(id); }
  // The exit code the launcher asked the shell for, or -1.
  [[nodiscard]] int exit_requested() const { return m_exit_requested->load(); }
  [[nodiscard]] CollectingSink& sink() { return *m_sink; }
  [[nodiscard]] std::shared_ptr<CollectingSink> shared_sink() { return m_sink; }
  [[nodiscard]] const TempDir& dir() const { return m_dir; }
  [[nodiscard]] std::filesystem::path settings_file() const;
  [[nodiscard]] std::filesystem::path home() const { return m_dir / "home"; }
  // Where the app looks for the Discord client's sockets.
  // Where the test's own Discord endpoints are: a folder of the test's (Linux sockets), or on
  // Windows a pipe name prefix of its own.
  [[nodiscard]] std::filesystem::path discord_dir() const;
  // The app's process list: a procfs tree of the test's own, empty at first.
  void add_process(int pid, std::string_view argv0);
  // A real process of the system shown in the app's list as the system shows it (its own
  // command line), so that it leaves the list when it ends, as it would leave /proc.
  void add_real_process(int pid);
  void end_process(int pid);
  void break_process_list();  // the list can no longer be read

 private:
  TempDir m_dir;
  std::shared_ptr<CollectingSink> m_sink = std::make_shared<CollectingSink>();
  MapEnvironment* m_env = nullptr;
  RecordingOpener* m_opener = nullptr;
  ScriptedPicker* m_picker = nullptr;
  FixedFolders* m_folders = nullptr;
  FakeRegistry* m_registry = nullptr;
  SkippingClock* m_skipping_clock = nullptr;
  ManualClock* m_manual_clock = nullptr;
  std::shared_ptr<std::optional<std::string>> m_machine_id = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<std::atomic<int>> m_exit_requested = std::make_shared<std::atomic<int>>(-1);
  std::unique_ptr<App> m_app;
  std::unique_ptr<Dispatcher> m_dispatcher;
};

}  // namespace morvik::test
