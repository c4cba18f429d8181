#include "mo2/mod_folders.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "common/path_text.hpp"
#include "common/text.hpp"

namespace morvik {
namespace {

constexpr std::string_view kForbidden = "<>:\"/\\|?*";

bool is_reserved_device(std::string_view name) {
  // Windows refuses these names with any extension, in any letter case.
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (const auto reserved : kPlain) {
    if (stem == reserved) return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// A value as Qt's settings files (MO2's meta.ini) write one: as it is when nothing in it has a
// meaning there, else in quotes with backslash escapes. Control characters never reach the file,
// so no value can start a line of its own.
std::string ini_value(std::string_view value) {
  const bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' && !value.starts_with('@') &&
                     value.find_first_of(";,\"\\=") == std::string_view::npos &&
                     std::ranges::none_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (plain || value.empty()) return std::string(value);
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      quoted += '?';
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The value back as it was written by ini_value.
std::string ini_unquoted(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string plain;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) {
      const char next = value[++i];
      plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    } else {
      plain += value[i];
    }
  }
  return plain;
}

}  // namespace

std::expected<std::string, std::string> mod_folder_name(std::string_view mod_name) {
  std::string folder;
  for (const char c : mod_name) {
    if (kForbidden.find(c) == std::string_view::npos) folder += c;
  }
  const bool control = std::ranges::any_of(folder, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  if (folder.empty() || folder == "." || folder == ".." || folder.back() == '.' || folder.back() == ' ' || control ||
      !is_valid_utf8(folder) || is_reserved_device(folder)) {
    std::string shown(mod_name);
    std::ranges::replace_if(shown, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    return std::unexpected("Niedozwolona nazwa folderu moda: „" + shown + "”.");
  }
  return folder;
}

bool is_reserved_mod_folder(std::string_view folder) {
  const std::string lower = ascii_lower(folder);
  return lower == ascii_lower(kSkseModFolder) || lower.ends_with(kSwapBackupSuffix) || lower.starts_with(".morvik") ||
         lower.ends_with("_separator");
}

std::string managed_mod_meta(const std::string& folder_name, std::int64_t mod_id, std::string_view hash) {
  return "[General]\r\ngameName=SkyrimSE\r\nmodid=" + std::to_string(mod_id) + "\r\nname=" + ini_value(folder_name) +
         "\r\nrepository=Nexus\r\nmorvikKveldManaged=true\r\nmorvikKveldHash=" + ini_value(hash) + "\r\n";
}

std::string separator_meta(const std::string& folder_name) {
  return "[General]\r\ngameName=SkyrimSE\r\nmodid=0\r\nname=" + ini_value(folder_name) + "\r\nmorvikKveldManaged=true\r\n";
}

std::string read_mod_meta(const std::filesystem::path& mods_dir, std::string_view mod_name, std::string_view key) {
  const auto folder = mod_folder_name(mod_name);
  if (!folder) return {};
  std::ifstream in(mods_dir / path_from_utf8(*folder) / "meta.ini", std::ios::binary);
  if (!in) return {};
  const std::string wanted = ascii_lower(key);
  for (std::string line; std::getline(in, line);) {
    // "{key}", optional blanks, "=": the key starts the line.
    if (line.size() < wanted.size() || ascii_lower(std::string_view(line).substr(0, wanted.size())) != wanted) continue;
    const auto equals = line.find_first_not_of(" \t", wanted.size());
    if (equals == std::string::npos || line[equals] != '=') continue;
    std::string_view value = std::string_view(line).substr(equals + 1);
    if (value.ends_with('\r')) value.remove_suffix(1);
    return ini_unquoted(trim_blanks(value));
  }
  return {};
}

}  // namespace morvik
