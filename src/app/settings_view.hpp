#pragma once

#include <filesystem>
#include <string>

#include "app/settings_store.hpp"

namespace morvik {

// The settings the install, the launch and the editors decide by, each read by its one rule (a
// switch is on only when it is exactly true; a path is the stored UTF-8 text). Reads the store at
// each call: a save in between is seen.
class SettingsView {
 public:
  explicit SettingsView(SettingsStore& store) : m_store(store) {}

  [[nodiscard]] bool mo2_enabled() const;    // the mod pack goes into the MO2 instance, not the game folder
  [[nodiscard]] bool isolated_game() const;  // the launcher's own copy of the game is in use
  [[nodiscard]] std::filesystem::path skyrim_path() const;  // the player's own game folder (empty: none)
  [[nodiscard]] std::string files_version() const;          // the pack's version last installed
  [[nodiscard]] bool modpack_failed() const;                // the last install did not finish

 private:
  SettingsStore& m_store;
};

}  // namespace morvik
