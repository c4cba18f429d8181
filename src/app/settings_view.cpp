#include "app/settings_view.hpp"

#include "app/settings_keys.hpp"
#include "common/path_text.hpp"

namespace morvik {

bool SettingsView::mo2_enabled() const { return m_store.get(settings_keys::kMo2Enabled) == true; }

bool SettingsView::isolated_game() const { return m_store.get(settings_keys::kIsolatedGame) == true; }

std::filesystem::path SettingsView::skyrim_path() const {
  return path_from_utf8(m_store.get_string(settings_keys::kSkyrimPath));
}

std::string SettingsView::files_version() const { return m_store.get_string(settings_keys::kFilesVersion); }

bool SettingsView::modpack_failed() const { return m_store.get(settings_keys::kModpackState) == "failed"; }

}  // namespace morvik
