#include "mo2/nxm_handler.hpp"

#include "app/log.hpp"
#include "common/path_text.hpp"
#include "mo2/instance_config.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_runner.hpp"

namespace morvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDesktopFile = "morvik-kveld-nxm.desktop";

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

// Whether mimeapps.list names our entry first as the default nxm handler (as xdg-mime default
// writes it), so asking xdg-mime again would change nothing.
bool default_handler_is_ours(const fs::path& mimeapps) {
  const auto text = read_text_file(mimeapps);
  if (!text) return false;
  bool defaults = false;
  std::size_t at = 0;
  while (at <= text->size()) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    std::string_view line(text->data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    if (line.starts_with('[')) {
      defaults = line == "[Default Applications]";
      continue;
    }
    constexpr std::string_view kKey = "x-scheme-handler/nxm=";
    if (!defaults || !line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    return line.substr(0, line.find(';')) == kDesktopFile;
  }
  return false;
}

}  // namespace

void register_nxm_handler(const fs::path& base, const Environment& env, Log& log) {
  // Best effort: MO2 rewrites its handler list itself when it starts.
  (void)write_file_atomic(base / "nxmhandler.ini", base / "nxmhandler.ini.tmp", nxmhandler_ini(base), FileAccess::standard);

  const auto home = env.get("HOME").value_or("");
  const std::string data_home = env.get("XDG_DATA_HOME").value_or(home + "/.local/share");
  const std::string config_home = env.get("XDG_CONFIG_HOME").value_or(home + "/.config");
  const fs::path applications = path_from_utf8(data_home) / "applications";
  const auto run = exe_invocation(env, base / "nxmhandler.exe", {});
  std::string exec = exec_argument(path_to_utf8(run.program));
  for (const auto& arg : run.args) exec += " " + exec_argument(arg);
  if (exec.find_first_of("\r\n") != std::string::npos) {  // a line break would start a key of its own
    log.write("[mo2] nxm handler registration failed: the instance path holds a line break");
    return;
  }
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Morvik Kveld – linki Nexus Mods\nNoDisplay=true\n"
                            "MimeType=x-scheme-handler/nxm;\nExec=" + exec + " %u\n";
  std::error_code ec;
  fs::create_directories(applications, ec);
  // Already in place (a second instance set-up in the same Play): xdg-mime is a shell script
  // that takes a noticeable moment, and would write the same line again.
  if (read_text_file(applications / kDesktopFile) == entry &&
      default_handler_is_ours(path_from_utf8(config_home) / "mimeapps.list")) {
    log.write("[mo2] nxm:// handler registered");
    return;
  }
  if (auto written = write_file_atomic(applications / kDesktopFile, applications / (std::string(kDesktopFile) + ".tmp"),
                                       entry, FileAccess::standard);
      !written) {
    log.write("[mo2] nxm handler registration failed: " + written.error());
    return;
  }
  ProcessRequest request{.program = "xdg-mime", .args = {"default", std::string(kDesktopFile), "x-scheme-handler/nxm"}};
  // Always given, worked out as above: the launcher's own process may have other XDG folders.
  request.env = {{"HOME", home}, {"XDG_DATA_HOME", data_home}, {"XDG_CONFIG_HOME", config_home}};
  request.overall_timeout = std::chrono::seconds(20);
  const auto outcome = run_process(request);
  if (!outcome || !outcome->succeeded()) {
    log.write("[mo2] nxm handler registration failed: " + (outcome ? std::string("xdg-mime failed") : outcome.error()));
    return;
  }
  log.write("[mo2] nxm:// handler registered");
}

}  // namespace morvik
