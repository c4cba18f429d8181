// The demo community backend: a loopback server that answers like the real one under a base path,
// from the JSON files of its data folder. `scripts/run` points the launcher at it.
//   devserver [--port N] [--data DIR] [--base /kveld] [--world DIR] [--game DIR] [--game-mb N] [--cache DIR]
// Prints "devserver listening on http://127.0.0.1:{port}{base}" once it accepts connections. The
// generated world (archives, the synthetic game) goes to --world, by default a fresh temporary
// folder that is removed at exit; the synthetic game to --game when given, its big archives
// (--game-mb together, a few KB each without it) made once in --cache.

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "common/launcher_identity.hpp"
#include "demo_players.hpp"
#include "demo_nexus.hpp"
#include "demo_world.hpp"

namespace {

using nlohmann::json;

struct Options {
  int port = 0;
  std::filesystem::path data = MORVIK_DEVSERVER_DATA;
  std::string base = "/kveld";
  std::filesystem::path world;
  DemoGameOptions game;
};

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
}

// Everything the demo backend knows, loaded once from the data folder.
class DemoState {
 public:
  DemoState(const std::filesystem::path& data, const std::string& origin) {
    for (const char* name : {"status", "serverinfo", "servers", "news", "modlist", "version"}) {
      std::string text = read_text(data / (std::string(name) + ".json"));
      // News images point back at this server, wherever it listens; the launcher version is the
      // launcher's own, so the demo never offers an update.
      replace_all(text, "{origin}", origin);
      replace_all(text, "{launcherVersion}", std::string(morvik::kLauncherVersion));
      m_documents[name] = json::parse(text);
    }
  }

  [[nodiscard]] json document(const std::string& name) const {
    const std::scoped_lock lock(m_mutex);
    return m_documents.at(name);
  }

  // The status of one server: the default document, with the entry's own online count when the
  // server list has one.
  [[nodiscard]] json status_of(const std::string& server) const {
    const std::scoped_lock lock(m_mutex);
    json status = m_documents.at("status");
    for (const auto& entry : m_documents.at("servers")) {
      if (entry.value("id", "") == server) {
        status["players"] = entry.value("online", 0);
        status["status"] = entry.value("up", false) ? "online" : "offline";
      }
    }
    return status;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, json> m_documents;
};

void send_json(httplib::Response& res, const json& value) { res.set_content(value.dump(), "application/json"); }

void add_routes(httplib::Server& server, const DemoState& state, const Options& options) {
  const std::string api = options.base + "/api";
  server.Get(api + "/status", [&state](const httplib::Request& req, httplib::Response& res) {
    send_json(res, req.has_param("server") ? state.status_of(req.get_param_value("server")) : state.document("status"));
  });
  // The player's access follows their demo session: signed out without one, allowed with one.
  server.Get(api + "/serverinfo", [&state](const httplib::Request& req, httplib::Response& res) {
    json info = state.document("serverinfo");
    if (demo_session_known(req.get_header_value("x-session"))) {
      info["sessionValid"] = true;
      info["allowed"] = true;
      info.erase("accessReason");
    }
    send_json(res, info);
  });
  for (const char* name : {"servers", "news", "modlist", "version"}) {
    server.Get(api + "/" + name, [&state, document = std::string(name)](const httplib::Request&,
                                                                         httplib::Response& res) {
      send_json(res, state.document(document));
    });
  }
  const auto images = options.data / "images";
  server.Get(options.base + R"(/files/news/([A-Za-z0-9_-]+\.(png|jpg|gif)))",
             [images](const httplib::Request& req, httplib::Response& res) {
               const auto file = images / std::string(req.matches[1]);
               if (!std::filesystem::is_regular_file(file)) {
                 res.status = 404;
                 return;
               }
               res.set_content(read_text(file), req.matches[2] == "png" ? "image/png" : "image/jpeg");
             });
  add_player_routes(server, api);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "devserver: %s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
  });
}

// A folder of its own under the system's temporary folder, removed when the server ends.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvik-demo-world-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") options.port = std::stoi(argv[i + 1]);
    if (flag == "--data") options.data = argv[i + 1];
    if (flag == "--base") options.base = argv[i + 1];
    if (flag == "--world") options.world = argv[i + 1];
    if (flag == "--game") options.game.dir = argv[i + 1];
    if (flag == "--game-mb") options.game.archive_mb = std::stoull(argv[i + 1]);
    if (flag == "--cache") options.game.cache = argv[i + 1];
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) try {
  const Options options = parse(argc, argv);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started from here on inherits it
  httplib::Server server;
  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1") : options.port;
  if (port <= 0 || (options.port != 0 && !server.bind_to_port("127.0.0.1", port))) {
    throw std::runtime_error("cannot listen on the loopback port");
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const DemoState state(options.data, origin + options.base);
  add_routes(server, state, options);
  std::filesystem::path world_dir = options.world;
  std::optional<TemporaryFolder> temporary;
  if (world_dir.empty()) world_dir = temporary.emplace().path();
  const DemoWorld world(MORVIK_DEVSERVER_RECIPES, world_dir, origin + options.base + "/files/archives", options.game);
  add_world_routes(server, options.base, world);
  add_nexus_routes(server, options.base, world.nexus_files());
  std::printf("devserver nexus %s%s/nexus\n", origin.c_str(), options.base.c_str());
  std::printf("devserver world in %s (game: %s)\n", world_dir.c_str(), world.game_dir().c_str());
  std::printf("devserver masters table %s\n", world.masters_table().c_str());
  std::printf("devserver skse table %s\n", world.skse_table().c_str());
  std::printf("devserver skse site %s%s/skse\n", origin.c_str(), options.base.c_str());
  std::printf("devserver mo2 archive %s%s%s sha256 %s\n", origin.c_str(), options.base.c_str(), kDemoMo2Path,
              world.mo2_sha256().c_str());
  // SIGTERM or SIGINT ends the server cleanly, so the temporary world is removed.
  std::thread([&server, signals] {
    int received = 0;
    sigwait(&signals, &received);
    // A stop before the server listens would be lost: wait until it does.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  }).detach();
  std::printf("devserver listening on %s%s\n", origin.c_str(), options.base.c_str());
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "devserver: %s\n", e.what());
  return 1;
}
