// Installs an install plan into the MO2 instance of the launcher's settings, as the install task
// does from verification to the finished profile: the process the kill tests kill at any moment.
// Usage: morvik-install-driver <plan.json> <game folder>. Exit 0 when installed, 1 with the error.
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/app.hpp"
#include "common/json_text.hpp"
#include "install/archive_acquisition.hpp"
#include "install/staging.hpp"
#include "install/verification.hpp"
#include "shell/process_app.hpp"

int main(int argc, char** argv) {
  using namespace morvik;
  if (argc != 3) {
    std::cerr << "usage: morvik-install-driver <plan.json> <game folder>\n";
    return 2;
  }
  App app(process_services(Log::Console::standard_error));
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  RunContext run{.mo2_mode = true, .game = argv[2]};
  run.plan = nlohmann::ordered_json::parse(text.str());
  const std::filesystem::path base = install_base_dir(app);
  const VerifyContext verify{
      .mods_dir = base / "mods", .base = base, .digests = app.state().file_digests, .log = app.log(), .progress = {}};
  verify_mods(run, verify);
  plan_retained_files(run, verify);
  auto stage = stage_context(app, run);
  if (!stage) {
    std::cerr << stage.error() << "\n";
    return 1;
  }
  if (auto obtained = obtain_and_install(app, run, *stage); !obtained) {
    std::cerr << obtained.error() << "\n";
    return 1;
  }
  discard_extractions(run, *stage);
  for (const auto& failure : run.failures) std::cerr << failure << "\n";
  if (!run.failures.empty()) return 1;
  if (auto finished = finish_profile(run, *stage); !finished) {
    std::cerr << finished.error() << "\n";
    return 1;
  }
  std::cout << "installed " << run.install_list.size() << "\n";
  return 0;
}
