#include "support/test_app.hpp"

#include <future>

#include "common/path_text.hpp"
#include "shell/commands.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/process_app.hpp"
#include "support/fake_http_server.hpp"
#include "support/platform_skip.hpp"

namespace morvik::test {
namespace {

// The system's game window over the test's process list, except that only the processes a test
// added as real ones are opened: a made-up id may belong to some other process of the machine.
class TestGameWindow final : public GameWindow {
 public:
  TestGameWindow(const ProcessList& processes, std::filesystem::path proc)
      : m_system(make_game_window(processes, "SkyrimSE.exe")), m_proc(std::move(proc)) {}
  [[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> find() const override { return m_system->find(); }
  [[nodiscard]] std::unique_ptr<WatchedProcess> open(std::uint32_t pid) const override {
    std::error_code ec;
    // add_process makes a plain directory and add_real_process a symbolic link, so the link is
    // what marks a real process. With the error code, a missing entry counts as not a link and
    // gives nullptr.
    return std::filesystem::is_symlink(m_proc / std::to_string(pid), ec) ? m_system->open(pid) : nullptr;
  }
  CursorRelease release_cursor() override { return m_system->release_cursor(); }

 private:
  std::unique_ptr<GameWindow> m_system;
  std::filesystem::path m_proc;
};

}  // namespace

std::expected<void, std::string> RecordingOpener::open(const std::string& target) {
  const std::scoped_lock lock(m_mutex);
  // The failure is checked before recording, so a refused target never shows up in opened().
  if (m_error) return std::unexpected(*m_error);
  m_opened.push_back(target);
  return {};
}

std::vector<std::string> RecordingOpener::opened() {
  const std::scoped_lock lock(m_mutex);
  return m_opened;
}

void RecordingOpener::fail_with(std::string error) {
  const std::scoped_lock lock(m_mutex);
  m_error = std::move(error);
}

std::optional<std::string> ScriptedPicker::pick_folder(const std::string& title) {
  titles.push_back(title);
  return answer;
}

void CollectingSink::emit(std::string_view event, const nlohmann::json& payload) {
  // The reaction is copied under the lock but called after it is released, so it may itself call
  // events() or clear(). The mutex is not recursive, and calling it while locked would deadlock.
  std::function<void(std::string_view, const nlohmann::json&)> reaction;
  {
    const std::scoped_lock lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
    reaction = m_reaction;
  }
  if (reaction) reaction(event, payload);
}

void CollectingSink::on_event(std::function<void(std::string_view, const nlohmann::json&)> reaction) {
  const std::scoped_lock lock(m_mutex);
  m_reaction = std::move(reaction);
}

std::vector<std::pair<std::string, nlohmann::json>> CollectingSink::events() {
  const std::scoped_lock lock(m_mutex);
  return m_events;
}

std::optional<std::string> FakeRegistry::machine_string(std::string_view key, std::string_view value) const {
  const auto it = m_values.find({std::string(key), std::string(value)});
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeRegistry::machine_subkeys(std::string_view key) const {
  const auto it = m_subkeys.find(key);
  return it == m_subkeys.end() ? std::vector<std::string>{} : it->second;
}

void FakeRegistry::set(std::string key, std::string value, std::string data) {
  m_values[{std::move(key), std::move(value)}] = std::move(data);
}

void FakeRegistry::add_subkey(std::string key, std::string subkey) { m_subkeys[std::move(key)].push_back(std::move(subkey)); }

std::vector<std::string> CollectingSink::progress_texts() {
  std::vector<std::string> texts;
  // events() takes the lock and returns a copy, so this method must not hold the mutex itself.
  for (const auto& [name, payload] : events()) {
    if (name == "install:progress" && payload.contains("file")) texts.push_back(payload["file"].get<std::string>());
  }
  return texts;
}

void CollectingSink::clear() {
  const std::scoped_lock lock(m_mutex);
  m_events.clear();
}

std::filesystem::path TestApp::discord_dir() const {
#ifdef _WIN32
  return std::filesystem::path(L"\\\\.\\pipe\\morvik-test-") += m_dir.path().filename().native() + L"\\";
#else
  return m_dir / "discord";
#endif
}

TestApp::TestApp(TestAppOptions options) {
  auto env = std::make_unique<MapEnvironment>();
  env->set("APPDATA", (m_dir / "appdata").string());
  env->set("LOCALAPPDATA", (m_dir / "localappdata").string());
  env->set("USERPROFILE", home().string());
  env->set("HOME", home().string());
  env->set("TMPDIR", (m_dir / "tmp").string());
  // No test may reach a Discord client running on the machine.
  env->set("MORVIK_DISCORD_IPC_DIR", path_to_utf8(discord_dir()));
#ifdef _WIN32
  // The system's folders, and the tests' 7-Zip where the launcher's own would be found on PATH.
  env->set("PATH", tools_path());
#else
  std::filesystem::create_directories(discord_dir());
#endif
  env->set("API_URL", options.api_url.value_or("http://127.0.0.1:" + std::to_string(closed_port())));
  auto opener = std::make_unique<RecordingOpener>();
  auto picker = std::make_unique<ScriptedPicker>();
  m_env = env.get();
  m_opener = opener.get();
  m_picker = picker.get();

  AppServices services;
  services.env = std::move(env);
  auto folders = std::make_unique<FixedFolders>("C:\\MorvikRP");
  auto registry = std::make_unique<FakeRegistry>();
  m_folders = folders.get();
  m_registry = registry.get();
  services.folders = std::move(folders);
  services.registry = std::move(registry);
  // A process list of the test's own: the machine's processes (and other tests' programs) are
  // not in it.
  std::filesystem::create_directories(m_dir / "proc");
  services.processes = make_procfs_process_list(m_dir / "proc");
  services.game_window = std::make_unique<TestGameWindow>(*services.processes, m_dir / "proc");
  services.fallback_resource_dir = m_dir / "resources";
  services.opener = std::move(opener);
  services.picker = std::move(picker);
  switch (options.clock) {
    case TestClock::system: services.clock = std::make_unique<SystemClock>(); break;
    case TestClock::skipping: {
      auto clock = std::make_unique<SkippingClock>();
      m_skipping_clock = clock.get();
      services.clock = std::move(clock);
      break;
    }
    case TestClock::manual: {
      auto clock = std::make_unique<ManualClock>();
      m_manual_clock = clock.get();
      services.clock = std::move(clock);
      break;
    }
  }
  services.machine_id = [id = m_machine_id] { return *id; };
  add_http_clients(services, options.trusted_ca);
  services.exit_application = [exit = m_exit_requested](int code) { *exit = code; };
  services.console = Log::Console::none;
  services.timeouts = options.timeouts;
  services.asset_prefix = std::string(kAssetPrefix);
  m_app = std::make_unique<App>(std::move(services));
  if (options.attach_sink) m_app->attach_event_sink(m_sink);
  m_dispatcher = std::make_unique<Dispatcher>(*m_app);
  register_commands(*m_dispatcher);
}

TestApp::~TestApp() {
  // Workers must be idle before any member goes away. Members are then destroyed in reverse order:
  // dispatcher, app, and the temporary folder last.
  m_app->begin_closing();
  m_app->workers().wait_idle();
}

void TestApp::add_process(int pid, std::string_view argv0) {
  const auto dir = m_dir / "proc" / std::to_string(pid);
  std::filesystem::create_directories(dir);
  std::string cmdline(argv0);
  cmdline.push_back('\0');
  // Mirrors /proc/<pid>/cmdline, where a zero byte ends each argument: "game.exe" becomes
  // game.exe\0--flag\0. The last zero needs its own string, because appending a literal stops at
  // the first one.
  write_file(dir / "cmdline", cmdline + "--flag" + std::string(1, '\0'));
}

void TestApp::add_real_process(int pid) {
  std::filesystem::create_directories(m_dir / "proc");
  std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid), m_dir / "proc" / std::to_string(pid));
}

// remove_all does not follow symbolic links, so for a real process only the link goes.
void TestApp::end_process(int pid) { std::filesystem::remove_all(m_dir / "proc" / std::to_string(pid)); }

void TestApp::break_process_list() { std::filesystem::remove_all(m_dir / "proc"); }

CommandResult TestApp::call(std::string_view command, const nlohmann::json& args) {
  // The promise lives on this stack frame and the callback holds a reference to it. Waiting on the
  // future below keeps it alive until the answer arrives, whichever thread gives it.
  std::promise<CommandResult> settled;
  auto result = settled.get_future();
  m_dispatcher->invoke(command, args, [&settled](CommandResult r) { settled.set_value(std::move(r)); });
  return result.get();
}

std::filesystem::path TestApp::settings_file() const { return m_dir / "appdata" / "Morvik Launcher" / "config.json"; }

}  // namespace morvik::test
