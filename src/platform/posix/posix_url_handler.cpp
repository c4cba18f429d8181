#include <chrono>
#include <system_error>

#include "common/path_text.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_runner.hpp"
#include "platform/url_handler.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

// One argument of a desktop entry's Exec line. Inside the quotes, `"`, backtick, `$` and `\` are
// escaped with a backslash; the value as a whole then has its backslashes doubled (the format's
// string escape), and a `%` is written `%%` so it is never read as a field code.
std::string exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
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
  std::string exec = exec_argument(path_to_utf8(run.program));
  for (const auto& arg : run.args) exec += " " + exec_argument(arg);
  if ((exec + handler.display_name).find_first_of("\r\n") != std::string::npos) {
    return std::unexpected("the program's path holds a line break");  // it would start a key of its own
  }
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + handler.display_name +
                            "\nNoDisplay=true\nMimeType=" + mime + ";\nExec=" + exec + " %u\n";
  std::error_code ec;
  fs::create_directories(applications, ec);
  // Already in place (a second instance set-up in the same Play): xdg-mime is a shell script
  // that takes a noticeable moment, and would write the same line again.
  if (read_text_file(applications / desktop_file) == entry &&
      default_handler_is(path_from_utf8(config_home) / "mimeapps.list", mime, desktop_file)) {
    return {};
  }
  if (auto written = write_file_atomic(applications / desktop_file, applications / (desktop_file + ".tmp"), entry,
                                       FileAccess::standard);
      !written) {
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
