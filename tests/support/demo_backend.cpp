#include "support/demo_backend.hpp"

#include <algorithm>
#include <chrono>

#include "app/settings_keys.hpp"
#include "platform/process_runner.hpp"
#include "support/platform_skip.hpp"
#include "support/test_app.hpp"

namespace morvik::test {

DemoBackend::DemoBackend() {
#ifdef _WIN32
  return;  // see kDemoWorldOnLinux
#endif
  m_run = std::async(std::launch::async, [this] {
    ProcessRequest request{.program = MORVIK_DEVSERVER_BINARY, .args = {"--port", "0"}};
    request.on_line = [this](OutputStream, std::string_view line) {
      const std::scoped_lock lock(m_mutex);
      m_lines.emplace_back(line);
      constexpr std::string_view kGame = " (game: ";
      if (line.starts_with("devserver world in ") && line.find(kGame) != std::string_view::npos && line.ends_with(")")) {
        const auto at = line.find(kGame) + kGame.size();
        m_game = std::string(line.substr(at, line.size() - at - 1));
      }
      constexpr std::string_view kMasters = "devserver masters table ";
      if (line.starts_with(kMasters)) m_masters_table = std::string(line.substr(kMasters.size()));
      constexpr std::string_view kSkseTable = "devserver skse table ";
      if (line.starts_with(kSkseTable)) m_skse_table = std::string(line.substr(kSkseTable.size()));
      constexpr std::string_view kSkseSite = "devserver skse site ";
      if (line.starts_with(kSkseSite)) m_skse_site = std::string(line.substr(kSkseSite.size()));
      constexpr std::string_view kMo2 = "devserver mo2 archive ";
      if (const auto sha = line.find(" sha256 "); line.starts_with(kMo2) && sha != std::string_view::npos) {
        m_mo2_url = std::string(line.substr(kMo2.size(), sha - kMo2.size()));
        m_mo2_sha256 = std::string(line.substr(sha + 8));
      }
      if (line.starts_with("devserver listening on ")) m_url.set_value(std::string(line.substr(23)));
    };
    (void)run_process(request, m_stop.get_token());
  });
  auto url = m_url.get_future();
  if (url.wait_for(std::chrono::seconds(20)) == std::future_status::ready) m_base = url.get();
}

DemoBackend::~DemoBackend() {
  m_stop.request_stop();
  if (m_run.valid()) m_run.wait();
}

bool DemoBackend::said(std::string_view text) {
  const std::scoped_lock lock(m_mutex);
  return std::ranges::any_of(m_lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

void play_in_demo_world(TestApp& t, const DemoBackend& demo, const std::filesystem::path& game) {
  t.env().set("PATH", test::tools_path());
  t.env().set("MORVIK_SKSE_TABLE", demo.skse_table());
  t.env().set("MORVIK_SKSE_URL", demo.skse_site());
  std::filesystem::copy(demo.game_dir(), game, std::filesystem::copy_options::recursive);
  // The player has started vanilla Skyrim once: its INIs are in Documents.
  const std::filesystem::path profile = t.home() / "Documents" / "My Games" / "Skyrim Special Edition";
  write_file(profile / "Skyrim.ini", "[General]\r\nsLanguage=POLISH\r\n");
  write_file(profile / "SkyrimPrefs.ini", "[Display]\r\niSize W=1280\r\niSize H=720\r\n");
  t.app().settings().set_many({{std::string(settings_keys::kSkyrimPath), game.string()},
                               {std::string(settings_keys::kIsolatedGame), false},
                               {std::string(settings_keys::kBaseDirPath), (t.dir() / "MorvikRP").string()}});
}

}  // namespace morvik::test
