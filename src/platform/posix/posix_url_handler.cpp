#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/path_text.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_runner.hpp"
#include "platform/url_handler.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

// A desktop entry's string value as the format escapes it: `\` as `\\`, a line break, tab and
// carriage return as `\n`, `\t` and `\r`, and a leading space as `\s` (readers drop the blanks
// after the `=`), so no value can start a line or a key of its own.
std::string entry_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

// One argument of the Exec command line, before the string escapes: in double quotes (which every
// reserved character needs, and any argument may have), `"`, backtick, `$` and `\` escaped with a
// backslash inside them, and a `%` written `%%` so that it is never read as a field code.
std::string exec_argument(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The Exec value: the program, its arguments and the link's field code.
std::string exec_value(std::vector<std::string> command) {
  // GLib looks the program up as the line spells it, before `%%` becomes `%`, and so never finds
  // a program whose path holds a `%` (the entry is skipped whole): such a program is started by
  // the shell, which gets its path as an argument.
  if (command.front().find('%') != std::string::npos) {
    command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  }
  std::string line;
  for (const auto& arg : command) line += exec_argument(arg) + " ";
  return entry_value(line + "%u");
}

// Whether mimeapps.list names `desktop_file` first as the default handler of `mime` (as xdg-mime
// default writes it), so asking xdg-mime again would change nothing.
bool default_handler_is(const fs::path& mimeapps, const std::string& mime, const std::string& desktop_file) {
  const auto text = read_text_file(mimeapps);
  if (!text) return false;
  bool defaults = false;
  std::size_t at = 0;
  const std::string key = mime + "=";
  while (at <= text->size()) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    std::string_view line(text->data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    if (line.starts_with('[')) {
      defaults = line == "[Default Applications]";
      continue;
    }
    if (!defaults || !line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    return line.substr(0, line.find(';')) == desktop_file;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> register_url_handler(const UrlHandler& handler, const Environment& env) {
  const auto home = env.get("HOME").value_or("");
  const std::string data_home = env.get("XDG_DATA_HOME").value_or(home + "/.local/share");
  const std::string config_home = env.get("XDG_CONFIG_HOME").value_or(home + "/.config");
  const fs::path applications = path_from_utf8(data_home) / "applications";
  const std::string desktop_file = handler.id + ".desktop";
  const std::string mime = "x-scheme-handler/" + handler.scheme;
  const auto run = exe_invocation(env, handler.program, {});
  std::vector<std::string> command{path_to_utf8(run.program)};
  command.insert(command.end(), run.args.begin(), run.args.end());
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + entry_value(handler.display_name) +
                            "\nNoDisplay=true\nMimeType=" + mime + ";\nExec=" + exec_value(std::move(command)) + "\n";
  std::error_code ec;
  fs::create_directories(applications, ec);
  // Already in place (a second instance set-up in the same Play): xdg-mime is a shell script
  // that takes a noticeable moment, and would write the same line again.
  if (read_text_file(applications / desktop_file) == entry &&
      default_handler_is(path_from_utf8(config_home) / "mimeapps.list", mime, desktop_file)) {
    return {};
  }
  if (auto written = write_file_whole(applications / desktop_file, entry, FileAccess::standard); !written) {
    return std::unexpected(written.error());
  }
  ProcessRequest request{.program = "xdg-mime", .args = {"default", desktop_file, mime}};
  // Always given, worked out as above: the launcher's own process may have other XDG folders.
  request.env = {{"HOME", home}, {"XDG_DATA_HOME", data_home}, {"XDG_CONFIG_HOME", config_home}};
  request.overall_timeout = std::chrono::seconds(20);
  const auto outcome = run_process(request);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->succeeded()) return std::unexpected("xdg-mime failed");
  return {};
}

}  // namespace morvik
