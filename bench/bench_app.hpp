#pragma once

// A launcher context for benchmarks: everything under one folder, waits through the given clock,
// nothing printed to the console.
#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "platform/posix/posix_opener.hpp"

namespace morvik::bench {

class BenchFolders final : public SystemFolders {
 public:
  explicit BenchFolders(std::filesystem::path root) : m_root(std::move(root)) {}
  [[nodiscard]] std::optional<std::filesystem::path> documents_dir() const override { return std::nullopt; }
  [[nodiscard]] std::filesystem::path default_base_dir() const override { return m_root / "MorvikRP"; }
  [[nodiscard]] std::vector<std::filesystem::path> steam_library_guesses() const override { return {}; }
  [[nodiscard]] std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::filesystem::path> downloads_dir() const override { return m_root / "Pobrane"; }

 private:
  std::filesystem::path m_root;
};

// `env` gets APPDATA and USERPROFILE inside `root` added.
inline AppServices bench_services(const std::filesystem::path& root, std::unique_ptr<MapEnvironment> env,
                                  std::unique_ptr<Clock> clock) {
  env->set("APPDATA", (root / "appdata").string());
  env->set("USERPROFILE", root.string());
  AppServices services;
  services.env = std::move(env);
  services.folders = std::make_unique<BenchFolders>(root);
  services.opener = std::make_unique<XdgOpener>();
  services.picker = std::make_unique<NoFolderPicker>();
  services.clock = std::move(clock);
  services.console = Log::Console::none;
  services.fallback_resource_dir = root / "resources";
  return services;
}

}  // namespace morvik::bench
