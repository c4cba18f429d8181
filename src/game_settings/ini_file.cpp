#include "game_settings/ini_file.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace morvik {
namespace {

// Some of the game's INI files are saved by editors that put a byte order mark in front; left in the
// first line it would hide the first section header.
constexpr std::string_view kBom = "\xEF\xBB\xBF";


// ---- Lines and what they mean -------------------------------------------------------------------

struct Line {
  std::string_view content;  // without its line end
  std::string_view ending;   // "\r\n" or "\n"; empty only for a last line that has none
};

struct SplitText {
  std::string_view bom;
  std::vector<Line> lines;
};

SplitText split_lines(std::string_view text) {
  SplitText out;
  if (text.starts_with(kBom)) {
    out.bom = text.substr(0, kBom.size());
    text.remove_prefix(kBom.size());
  }
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      out.lines.push_back({text, {}});
      break;
    }
    const std::size_t cr = lf > 0 && text[lf - 1] == '\r' ? 1 : 0;
    out.lines.push_back({text.substr(0, lf - cr), text.substr(lf - cr, cr + 1)});
    text.remove_prefix(lf + 1);
  }
  return out;
}

enum class LineKind { blank, comment, header, pair, other };

struct LineMeaning {
  LineKind kind = LineKind::other;
  std::string_view name;  // a header's section or a pair's key, trimmed, spelled as in the file
  std::string_view value;
};

// The reader and the writer share this, so the writer edits exactly the lines the reader sees as keys.
LineMeaning classify(std::string_view content) {
  const auto line = trim_blanks(content);
  if (line.empty()) return {LineKind::blank, {}, {}};
  if (line.front() == '#' || line.front() == ';') return {LineKind::comment, {}, {}};
  if (line.front() == '[') {
    // "[Display] ; note" is still the header of Display: a comment may follow the bracket.
    const auto close = line.find(']');
    if (close != std::string_view::npos) {
      const auto rest = trim_blanks(line.substr(close + 1));
      if (rest.empty() || rest.front() == ';' || rest.front() == '#') {
        return {LineKind::header, trim_blanks(line.substr(1, close - 1)), {}};
      }
    }
  }
  const auto equals = line.find('=');
  if (equals == std::string_view::npos || equals == 0) return {LineKind::other, {}, {}};
  return {LineKind::pair, trim_blanks(line.substr(0, equals)), trim_blanks(line.substr(equals + 1))};
}

std::string_view choose_line_end(std::string_view text) {
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\n') != std::string_view::npos) return "\n";
  return "\r\n";
}

// ---- The change list, folded --------------------------------------------------------------------

struct WantedKey {
  std::string key;  // as the caller spelled it, for lines the writer adds
  std::string key_lower;
  std::string value;
  bool present = false;  // found in the text and rewritten there
};

struct WantedSection {
  std::string name;
  std::string name_lower;
  std::vector<WantedKey> keys;
  bool exists = false;
  std::optional<std::size_t> last_non_blank;  // index into the text's lines
};

WantedSection* find_section(std::vector<WantedSection>& sections, std::string_view name_lower) {
  const auto found = std::ranges::find(sections, name_lower, &WantedSection::name_lower);
  return found == sections.end() ? nullptr : &*found;
}

WantedKey* find_key(WantedSection& section, std::string_view key_lower) {
  const auto found = std::ranges::find(section.keys, key_lower, &WantedKey::key_lower);
  return found == section.keys.end() ? nullptr : &*found;
}

void set_wanted_value(WantedSection& section, const std::string& key, const std::string& value) {
  auto key_lower = ascii_lower(key);
  if (WantedKey* known = find_key(section, key_lower)) {
    known->value = value;
    return;
  }
  section.keys.push_back({key, std::move(key_lower), value});
}

// One entry per section and one per key, so a name given twice is written once.
std::vector<WantedSection> fold_changes(const IniChanges& changes) {
  std::vector<WantedSection> sections;
  for (const auto& change : changes) {
    auto name_lower = ascii_lower(change.section);
    WantedSection* section = find_section(sections, name_lower);
    if (section == nullptr) {
      // The part before the first header always exists, even when it holds nothing.
      const bool exists = name_lower.empty();
      section = &sections.emplace_back(WantedSection{change.section, std::move(name_lower), {}, exists, {}});
    }
    for (const auto& [key, value] : change.values) set_wanted_value(*section, key, value);
  }
  return sections;
}

// ---- The edit -----------------------------------------------------------------------------------

struct OutLine {
  std::string content;
  std::string_view ending;  // empty: the line end chosen for the text
};

bool is_blank(const OutLine& line) { return trim_blanks(line.content).empty(); }

std::string pair_line(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += value;
  return line;
}

// Rewrites the pairs the changes name and notes, for each wanted section, whether it exists and
// where it ends.
std::vector<OutLine> rewrite_present_keys(const std::vector<Line>& lines, std::vector<WantedSection>& wanted) {
  std::vector<OutLine> out;
  out.reserve(lines.size());
  WantedSection* current = find_section(wanted, "");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto meaning = classify(lines[i].content);
    OutLine line{std::string(lines[i].content), lines[i].ending};
    if (meaning.kind == LineKind::header) {
      current = find_section(wanted, ascii_lower(meaning.name));
      if (current != nullptr) current->exists = true;
    } else if (meaning.kind == LineKind::pair && current != nullptr) {
      if (WantedKey* key = find_key(*current, ascii_lower(meaning.name))) {
        line.content = pair_line(meaning.name, key->value);
        key->present = true;
      }
    }
    if (current != nullptr && meaning.kind != LineKind::blank) current->last_non_blank = i;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<OutLine> missing_key_lines(const WantedSection& section) {
  std::vector<OutLine> lines;
  for (const auto& key : section.keys) {
    if (!key.present) lines.push_back({pair_line(key.key, key.value), {}});
  }
  return lines;
}

// Inserting from the bottom up keeps the noted line indexes valid.
void insert_missing_keys(std::vector<OutLine>& lines, const std::vector<WantedSection>& wanted) {
  struct Place {
    std::size_t position;  // the first line after the section's last non-blank one
    const WantedSection* section;
  };
  std::vector<Place> places;
  for (const auto& section : wanted) {
    if (section.exists) places.push_back({section.last_non_blank ? *section.last_non_blank + 1 : 0, &section});
  }
  std::ranges::sort(places, std::ranges::greater(), &Place::position);
  for (const auto& place : places) {
    auto added = missing_key_lines(*place.section);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(place.position), std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
  }
}

void append_new_sections(std::vector<OutLine>& lines, const std::vector<WantedSection>& wanted) {
  for (const auto& section : wanted) {
    if (section.exists || section.keys.empty()) continue;
    if (!lines.empty() && !is_blank(lines.back())) lines.push_back({});
    lines.push_back({"[" + section.name + "]", {}});
    auto added = missing_key_lines(section);
    lines.insert(lines.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  }
}

std::string join_lines(std::string_view bom, const std::vector<OutLine>& lines, std::string_view line_end,
                       bool ends_with_line_end) {
  std::string text(bom);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i].content;
    const bool last = i + 1 == lines.size();
    if (!last || ends_with_line_end) text += lines[i].ending.empty() ? line_end : lines[i].ending;
  }
  return text;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// For an error text: line breaks shown as spaces.
std::string printable(std::string_view text) {
  std::string shown(text);
  std::ranges::replace_if(shown, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return shown;
}

}  // namespace

IniModel ini_parse(std::string_view text) {
  IniModel model;
  std::string section;
  for (const auto& line : split_lines(text).lines) {
    const auto meaning = classify(line.content);
    if (meaning.kind == LineKind::header) {
      section = ascii_lower(meaning.name);
      model.sections[section];  // a header alone still makes the section known
    } else if (meaning.kind == LineKind::pair) {
      model.sections[section][ascii_lower(meaning.name)] = std::string(meaning.value);
    }
  }
  return model;
}

std::optional<IniModel> ini_read(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return ini_parse(*text);
}

std::optional<std::string> ini_get(const IniModel& model, std::string_view section, std::string_view key) {
  const auto found_section = model.sections.find(ascii_lower(section));
  if (found_section == model.sections.end()) return std::nullopt;
  const auto found_key = found_section->second.find(ascii_lower(key));
  if (found_key == found_section->second.end()) return std::nullopt;
  return found_key->second;
}

std::string ini_apply(std::string_view text, const IniChanges& changes) {
  const SplitText split = split_lines(text);
  auto wanted = fold_changes(changes);
  auto lines = rewrite_present_keys(split.lines, wanted);
  insert_missing_keys(lines, wanted);
  append_new_sections(lines, wanted);
  // A file without a final line end keeps lacking one; a file the writer starts gets one.
  const bool ends_with_line_end = split.lines.empty() || !split.lines.back().ending.empty();
  return join_lines(split.bom, lines, choose_line_end(text), ends_with_line_end);
}

std::expected<void, std::string> ini_write(const std::filesystem::path& path, const IniChanges& changes) {
  for (const auto& change : changes) {
    if (has_line_break(change.section)) return std::unexpected("section name holds a line break: " + printable(change.section));
    for (const auto& [key, value] : change.values) {
      // A line break would write a line of its own: another key, or another section.
      if (has_line_break(key) || has_line_break(value)) {
        return std::unexpected("value of " + printable(key) + " in [" + printable(change.section) + "] holds a line break");
      }
    }
  }
  std::string original;
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    // A file that is there but cannot be read must not be replaced by the changes alone.
    auto read = read_text_file(path);
    if (!read) return std::unexpected("cannot read " + path_to_utf8(path));
    original = std::move(*read);
  }
  const std::string text = ini_apply(original, changes);
  std::error_code ignored;
  // Best effort: when the folder cannot be made, the write below fails and reports why.
  std::filesystem::create_directories(path.parent_path(), ignored);
  return write_file_whole(path, text, FileAccess::keep_existing);
}

}  // namespace morvik
