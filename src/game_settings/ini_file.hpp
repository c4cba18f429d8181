#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

// Section and key names are stored lower-cased; lines before the first header belong to section "".
struct IniModel {
  std::map<std::string, std::map<std::string, std::string>> sections;
};

// What a caller wants changed in one section. Only what can be read back as written is supported:
// keys are non-empty, free of '=', line breaks and surrounding blanks, and do not start with '#', ';'
// or '['; values and section names hold no line breaks. Section "" is the part before the first header.
struct IniSectionChanges {
  std::string section;
  std::vector<std::pair<std::string, std::string>> values;
};
using IniChanges = std::vector<IniSectionChanges>;

// Lines are split at LF (a CR before it is dropped) and trimmed; blank lines and lines starting with
// '#' or ';' are skipped; "[name]" opens a section; "key=value" needs at least one character before
// the first '='; anything else is ignored. A later duplicate key wins. A UTF-8 byte order mark in
// front of the text is ignored.
[[nodiscard]] IniModel ini_parse(std::string_view text);

// Nothing when the file cannot be read (missing, a folder, no permission).
[[nodiscard]] std::optional<IniModel> ini_read(const std::filesystem::path& path);

// Section and key compare without regard to ASCII letter case.
[[nodiscard]] std::optional<std::string> ini_get(const IniModel& model, std::string_view section, std::string_view key);

// Edits the text in place and keeps everything the changes do not name byte for byte: comments, blank
// lines, unknown keys, each line's own line end and a leading byte order mark.
// - A key present in its section becomes "{key}={value}", spelled as in the file; every occurrence is
//   changed, so a duplicated key cannot keep an old value.
// - A missing key of an existing section goes right after the section's last non-blank line (the last
//   occurrence of the section, when it is repeated); for section "" that is the top of the text when
//   nothing but blank lines precedes the first header.
// - A missing section is appended after one blank line; a section with no values is not created.
// - New lines end in CR LF when the text has a CR LF, else LF when it has an LF, else CR LF.
// - The text ends with a line end when it did before, and when it was empty.
// - The same key named twice in the changes (also across two entries for one section): the last value
//   wins, in the place of the first mention.
[[nodiscard]] std::string ini_apply(std::string_view text, const IniChanges& changes);

// Reads the file (missing: empty text), applies the changes, creates the parent folder and replaces the
// file through a temporary file beside it, keeping the file's permissions. Fails, leaving the file
// alone, when the file is there but cannot be read, and when a section name, key or value holds a line
// break (it would write lines of its own). The error is a short English text for the log.
[[nodiscard]] std::expected<void, std::string> ini_write(const std::filesystem::path& path, const IniChanges& changes);

}  // namespace morvik
