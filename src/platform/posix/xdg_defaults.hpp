#pragma once

#include <map>
#include <string>

namespace morvik {

// The launcher reads the Windows folder variables. On Linux those that are unset are filled from
// the XDG conventions: APPDATA from XDG_CONFIG_HOME (or ~/.config), LOCALAPPDATA from XDG_DATA_HOME
// (or ~/.local/share), USERPROFILE from HOME. Without HOME nothing is invented.
void fill_windows_variables(std::map<std::string, std::string, std::less<>>& values);

}  // namespace morvik
