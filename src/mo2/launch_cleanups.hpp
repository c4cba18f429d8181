#pragma once

#include <filesystem>

namespace morvik {

class Log;

// What the launcher tidies in the MO2 instance at `base` before the game starts through MO2, so
// that only the server's own plugins and client files reach the game. Each step is best effort:
// whatever cannot be read, written or deleted is left as it was.

// Deletes the files directly in `overwrite` whose names (in lower case) end in ".esp", ".esm",
// ".esl" or ".bsa" or begin with "cc" (a link is deleted itself, never what it points to; folders
// stay), and drops their lines from the profile's plugins.txt, compared without regard to case and
// to a leading "*". plugins.txt is rewritten (CR LF lines) only when a line goes.
void clean_overwrite(const std::filesystem::path& base, Log& log);

// Turns "+{mod}" into "-{mod}" in the profile's modlist.txt for every mod that is neither a
// separator ("…_separator") nor managed by the launcher (morvikKveldManaged=true in its meta.ini)
// and that holds a game plugin (.esp, .esm, .esl anywhere in its folder) or an SKSE plugin (a .dll
// under SKSE/Plugins). A name that is not one plain folder inside `mods` is left alone. The file is
// rewritten (CR LF lines) only when a mod was disabled.
void disable_unmanaged_mods(const std::filesystem::path& base, Log& log);

// Deletes Platform/Plugins/skymp5-client-settings.txt and Platform/PluginsNoLoad/auth-data-no-load.js
// (in any letter case) from each mod folder and from `overwrite`: MO2 would otherwise lay them over
// the launcher's copies in the game folder.
void remove_shadowing_client_files(const std::filesystem::path& base, Log& log);

}  // namespace morvik
