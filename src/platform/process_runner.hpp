#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik {

enum class OutputStream { standard_output, standard_error };

// One run of an outside program (7-Zip, xdelta3, Mod Organizer 2, the SKSE loader, the game).
struct ProcessRequest {
  std::filesystem::path program{};
  std::vector<std::string> args{};     // passed as they are: no shell ever reads them
  std::filesystem::path working_dir{}; // empty: the launcher's own
  // Variables set for the program on top of the launcher's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // Each line of output as it arrives (CR, LF and CR LF end a line; empty lines are skipped; a
  // line longer than 64 KiB arrives in pieces). Called on the calling thread.
  std::function<void(OutputStream stream, std::string_view line)> on_line{};
  // The output exactly as it arrives, before it is cut into lines: for programs that redraw a
  // progress figure with backspaces instead of ending lines (7-Zip's -bsp1).
  std::function<void(OutputStream stream, std::string_view bytes)> on_chunk{};
  // The program is ended when it prints nothing for this long (none when zero); any output
  // starts the time afresh.
  std::chrono::milliseconds idle_timeout{0};
  // The program is ended when it runs longer than this in all (none when zero).
  std::chrono::milliseconds overall_timeout{0};
};

struct ProcessOutcome {
  enum class End {
    exited,           // ended by itself: `exit_code` holds its status
    killed_by_signal, // ended by a signal that the runner did not send
    idle_timeout,     // ended by the runner: silent for too long
    overall_timeout,  // ended by the runner: ran too long
    cancelled,        // ended by the runner: the stop token asked for it
  };
  End end = End::exited;
  int exit_code = -1;  // the exit status, or the signal number for killed_by_signal

  [[nodiscard]] bool succeeded() const { return end == End::exited && exit_code == 0; }
};

// Starts the program in a process group of its own with standard input from /dev/null and its
// output captured, and waits for it. On a deadline or a stop request the whole group (children
// the program started included) is ended: asked to terminate, then killed after a short grace.
// The error is the system's text when the program could not be started at all.
[[nodiscard]] std::expected<ProcessOutcome, std::string> run_process(const ProcessRequest& request,
                                                                     const std::stop_token& stop = {});

class Environment;

// An outside program: the first of `bundled` that is a file (the launcher's resource folder), else
// `name` in a folder of PATH (from `env`; "/usr/local/bin:/usr/bin:/bin" when unset). On Windows
// a name without an extension is looked for with ".exe".
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::span<const std::filesystem::path> bundled,
                                                               std::string_view name, const Environment& env);

// Cuts a byte stream into lines as `ProcessRequest::on_line` describes.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  using Sink = std::function<void(std::string_view line)>;

  void feed(std::string_view bytes, const Sink& sink);
  // The last line when the stream ended without a line end.
  void finish(const Sink& sink);

 private:
  std::string m_pending;
};

}  // namespace morvik
