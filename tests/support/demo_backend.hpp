#pragma once

#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_app.hpp"

namespace morvik::test {

// Why the Windows suite skips the tests in the demo world: the world's archives are made with
// Linux's 7-Zip and served by the Linux devserver, which a program under Wine cannot start and read.
// (windows_smoke.sh runs the Windows launcher against it from the outside.)
inline constexpr const char* kDemoWorldOnLinux = "the demo world is made and served by the Linux devserver";

// The devserver (the demo world that scripts/run starts) running for the length of a test, its
// output lines collected. On Windows it is not started: base() stays empty.
class DemoBackend {
 public:
  DemoBackend();
  ~DemoBackend();
  DemoBackend(const DemoBackend&) = delete;
  DemoBackend& operator=(const DemoBackend&) = delete;

  // "http://127.0.0.1:{port}/kveld"; empty when the server did not start.
  [[nodiscard]] const std::string& base() const { return m_base; }
  // The synthetic game folder of the generated world.
  [[nodiscard]] const std::string& game_dir() const { return m_game; }
  // The master table of the demo's masters (what scripts/run passes as MORVIK_MASTERS_TABLE).
  [[nodiscard]] const std::string& masters_table() const { return m_masters_table; }
  // The demo's MO2 release (what scripts/run passes as MORVIK_MO2_ARCHIVE_URL and _SHA256).
  [[nodiscard]] const std::string& mo2_url() const { return m_mo2_url; }
  [[nodiscard]] const std::string& mo2_sha256() const { return m_mo2_sha256; }
  // The demo's SKSE build table and website (MORVIK_SKSE_TABLE and MORVIK_SKSE_URL).
  [[nodiscard]] const std::string& skse_table() const { return m_skse_table; }
  [[nodiscard]] const std::string& skse_site() const { return m_skse_site; }
  // Whether some output line holds `text`.
  bool said(std::string_view text);

 private:
  std::stop_source m_stop;
  std::promise<std::string> m_url;
  std::future<void> m_run;
  std::string m_base;
  std::string m_game;
  std::string m_masters_table;
  std::string m_mo2_url;
  std::string m_skse_table;
  std::string m_skse_site;
  std::string m_mo2_sha256;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Points `t` at the demo world as scripts/run does (its SKSE table and site) and makes a copy of
// the demo game in `game` the player's own folder (not the launcher's copy), installed to the
// base folder `{t.dir()}/MorvikRP`; the game has been run once (its INIs are in Documents).
void play_in_demo_world(TestApp& t, const DemoBackend& demo, const std::filesystem::path& game);

// The demo player on a fresh launcher: the demo world's backend, a launcher context pointed at it
// and the demo game in `game` as the player's own folder (play_in_demo_world). Nothing is set up
// when the backend did not start (`demo.base()` is empty).
struct DemoPlayer {
  DemoPlayer() {
    if (!demo.base().empty()) play_in_demo_world(t, demo, game);
  }
  DemoBackend demo;
  TestApp t{backend_at(demo.base())};
  std::filesystem::path game = t.dir() / "Game";
};

}  // namespace morvik::test
