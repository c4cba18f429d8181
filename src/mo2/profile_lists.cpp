#include "mo2/profile_lists.hpp"

#include "common/known_game_files.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"

namespace morvik {

std::string profile_list_text(const std::vector<std::string>& lines) {
  std::string text(kProfileListHeader);
  text += "\r\n";
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

std::expected<void, std::string> write_profile_list(const std::filesystem::path& file,
                                                    const std::vector<std::string>& lines, ListHeader header,
                                                    FileAccess access) {
  std::string text;
  if (header == ListHeader::add) {
    text = profile_list_text(lines);
  } else {
    for (const auto& line : lines) text += line + "\r\n";
  }
  return write_file_whole(file, text, access);
}

std::vector<std::string> pack_modlist(const std::vector<std::string>& folders,
                                      const std::vector<std::string>& player_lines) {
  std::vector<std::string> lines;
  lines.reserve(folders.size() + player_lines.size());
  for (const auto& folder : folders) lines.push_back("+" + folder);
  lines.insert(lines.end(), player_lines.begin(), player_lines.end());
  return lines;
}

PluginLists pack_plugin_lists(const std::vector<std::string>& entries) {
  PluginLists lists;
  lists.plugins = entries;
  for (const auto& entry : entries) {
    std::string_view bare = trim_blanks(entry);
    while (bare.starts_with('*')) bare.remove_prefix(1);
    bare = trim_blanks(bare);
    if (!bare.empty() && !bare.starts_with('#')) lists.load_order.emplace_back(bare);
  }
  return lists;
}

PluginLists server_plugin_lists(const std::vector<std::string>& load_order) {
  PluginLists lists;
  for (const auto& entry : load_order) {
    const auto cut = entry.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? entry : entry.substr(cut + 1);
    lists.load_order.push_back(name);
    if (!is_base_master(name)) lists.plugins.push_back("*" + name);
  }
  return lists;
}

}  // namespace morvik
