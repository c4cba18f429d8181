#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "platform/process_runner.hpp"

extern char** environ;

namespace morvik {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kTerminateGrace = std::chrono::milliseconds(2000);
// Without a process descriptor the child's end is noticed by looking this often.
constexpr int kExitPollMs = 50;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool open() const { return m_fd >= 0; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::string system_text(int error) { return std::strerror(error); }

std::expected<Pipe, std::string> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  // A launcher started with standard streams closed gets pipes numbered 0 to 2, which the child's
  // own redirections would overwrite: keep ours above them.
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(system_text(errno));
    *end = Fd(moved);
  }
  ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
  return pipe;
}

// The launcher's environment with the request's variables set on top.
std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    values.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : request.env) values[name] = value;
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// What the child needs between its start and exec, prepared by the parent: the child shares the
// parent's memory until exec and may only make system calls.
struct ChildStart {
  char** argv;
  char** envp;
  bool bare;
  const char* directory;
  int out;
  int err;
  int report;
  pid_t parent;
};

// The child's side: a process group of its own (a deadline ends its children too), the usual
// signal dispositions, /dev/null as input and none of our other files. It is also ended when the
// launcher itself is (PR_SET_PDEATHSIG): a launcher killed mid-extraction must not leave 7-Zip
// writing into folders the next run cleans and fills again. An error before exec goes back through
// the report pipe. Not instrumented: it runs on a stack of its own, in the parent's memory.
__attribute__((no_sanitize("address", "undefined"))) int start_child(void* raw) {
  const ChildStart& start = *static_cast<const ChildStart*>(raw);
  int error = 0;
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start.parent) {
    error = ESRCH;
  } else {
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(start.out, 1) < 0 || ::dup2(start.err, 2) < 0) {
      error = errno;
    } else if (start.directory != nullptr && ::chdir(start.directory) != 0) {
      error = errno;
    } else {
      // The child gets none of our other files; the report pipe closes itself at exec.
      const auto keep = static_cast<unsigned>(start.report);
      const bool below = keep == 3 || ::syscall(SYS_close_range, 3U, keep - 1, 0U) == 0;
      const bool above = ::syscall(SYS_close_range, keep + 1, ~0U, 0U) == 0;
      if (!below || !above) {
        for (int fd = 3; fd < 65536; ++fd) {  // a kernel without close_range
          if (fd != start.report) ::close(fd);
        }
      }
      if (start.bare) {
        ::execvpe(start.argv[0], start.argv, start.envp);
      } else {
        ::execve(start.argv[0], start.argv, start.envp);
      }
      error = errno;
    }
  }
  (void)!::write(start.report, &error, sizeof error);
  ::_exit(127);
}

// Starts the child. It shares our memory until it has exec'd (clone with CLONE_VM | CLONE_VFORK,
// as posix_spawn does): a fork would first copy the page tables of the whole launcher, web view
// included, which took 20 to 40 ms for every 7-Zip run of an install.
std::expected<pid_t, std::string> spawn(const ProcessRequest& request, const Pipe& out, const Pipe& err) {
  std::vector<std::string> argv_storage;
  argv_storage.push_back(request.program.string());
  argv_storage.insert(argv_storage.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_storage = child_environment(request);
  std::vector<char*> argv = pointers(argv_storage);
  std::vector<char*> envp = pointers(env_storage);

  int report[2];  // the child's exec error, if any; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(request.program.string() + ": " + system_text(errno));
  // Above the standard streams (one may have been closed when the launcher started): the child
  // puts its own there.
  for (int& end : report) {
    if (end > 2) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    ::close(end);
    end = moved;
  }
  const auto close_report = [&report] {
    for (int& end : report) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  };
  if (report[0] < 0 || report[1] < 0) {
    const int error = errno;
    close_report();
    return std::unexpected(request.program.string() + ": " + system_text(error));
  }
  // The child's stack; a path lookup on PATH is the deepest it goes.
  constexpr std::size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int error = errno;
    close_report();
    return std::unexpected(request.program.string() + ": " + system_text(error));
  }
  ChildStart start{.argv = argv.data(),
                   .envp = envp.data(),
                   // A bare program name is looked up on PATH; a path is taken as it is.
                   .bare = request.program.string().find('/') == std::string::npos,
                   .directory = request.working_dir.empty() ? nullptr : request.working_dir.c_str(),
                   .out = out.write.get(),
                   .err = err.write.get(),
                   .report = report[1],
                   .parent = ::getpid()};
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // no handler of ours runs in the child
  // Returns once the child has exec'd or ended.
  const pid_t pid = ::clone(start_child, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);
  ::close(report[1]);
  report[1] = -1;
  if (pid < 0) {
    close_report();
    return std::unexpected(request.program.string() + ": " + system_text(clone_error));
  }
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close_report();
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(request.program.string() + ": " + system_text(child_error));
  }
  return pid;
}

// Watches one child. Its end is noticed without reaping it (a zombie keeps its process group
// reserved, so the group can still be killed safely); reaping happens once, last.
class Child {
 public:
  explicit Child(pid_t pid) : m_pid(pid), m_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (!m_reaped) {  // never leave a zombie or a stray group behind
      ::kill(-m_pid, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return m_pid; }
  [[nodiscard]] int pidfd() const { return m_pidfd.get(); }
  // True once the child has ended (it stays a zombie until reap()).
  bool ended() {
    if (m_ended) return true;
    siginfo_t info{};
    int rc = 0;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    m_ended = rc < 0 || info.si_pid == m_pid;  // an error means there is nothing left to wait for
    return m_ended;
  }
  // Waits for the end until `deadline`; true when it came.
  bool wait_end(SteadyClock::time_point deadline) {
    while (!ended()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      if (m_pidfd.open()) {
        pollfd fd{m_pidfd.get(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
      } else {
        ::usleep(static_cast<useconds_t>(std::min<long long>(left, kExitPollMs)) * 1000);
      }
    }
    return true;
  }
  // Collects the exit status; nothing when the system no longer knows it (the child was reaped
  // elsewhere), which must never pass for success.
  std::optional<int> reap() {
    if (m_reaped) return m_status;
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(m_pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    m_reaped = true;
    if (got == m_pid) m_status = status;
    return m_status;
  }

 private:
  pid_t m_pid;
  Fd m_pidfd;
  bool m_ended = false;
  bool m_reaped = false;
  std::optional<int> m_status;
};

// Ends the child's whole group: a request to terminate first, a kill after the grace.
void end_group(Child& child) {
  ::kill(-child.pid(), SIGTERM);
  (void)child.wait_end(SteadyClock::now() + kTerminateGrace);  // the kill below follows either way
  // Children of the program that outlived it, or the program itself; the leader is not reaped
  // yet, so the group id cannot have passed to anyone else.
  ::kill(-child.pid(), SIGKILL);
  (void)child.reap();
}

struct Stream {
  Fd fd;
  OutputStream kind;
  LineSplitter lines;
};

// Reads what is there, up to a budget so that a program printing without pause cannot keep the
// runner from its deadlines and stop requests; false once the stream has ended.
constexpr std::size_t kReadBudget = 64 * 1024;

bool drain(Stream& stream, const ProcessRequest& request, bool& got_output) {
  std::array<char, 64 * 1024> buffer;  // a program streaming a file through its output reads in large pieces
  for (std::size_t taken = 0; taken < kReadBudget;) {
    const ssize_t got = ::read(stream.fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      got_output = true;
      taken += static_cast<std::size_t>(got);
      if (request.on_chunk) request.on_chunk(stream.kind, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      if (request.on_line) {
        stream.lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                          [&](std::string_view line) { request.on_line(stream.kind, line); });
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    stream.lines.finish([&](std::string_view line) {
      if (request.on_line) request.on_line(stream.kind, line);
    });
    stream.fd.reset();
    return false;
  }
  return true;
}

ProcessOutcome exit_outcome(int status) {
  if (WIFSIGNALED(status)) return {ProcessOutcome::End::killed_by_signal, WTERMSIG(status)};
  return {ProcessOutcome::End::exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

std::expected<ProcessOutcome, std::string> run_process(const ProcessRequest& request, const std::stop_token& stop) {
  if (stop.stop_requested()) return ProcessOutcome{ProcessOutcome::End::cancelled, -1};  // never start it
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  const Fd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event.open()) return std::unexpected(system_text(errno));
  const std::stop_callback on_stop(stop, [fd = stop_event.get()] {
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);  // the eventfd cannot be full after one write
  });

  const auto pid = spawn(request, *out_pipe, *err_pipe);
  if (!pid) return std::unexpected(pid.error());
  Child child(*pid);
  out_pipe->write.reset();
  err_pipe->write.reset();
  std::array<Stream, 2> streams{Stream{std::move(out_pipe->read), OutputStream::standard_output, {}},
                                Stream{std::move(err_pipe->read), OutputStream::standard_error, {}}};

  const auto start = SteadyClock::now();
  auto idle_deadline = start + request.idle_timeout;
  const auto overall_deadline = start + request.overall_timeout;
  std::optional<ProcessOutcome::End> ended_by_us;

  while (true) {
    std::vector<pollfd> fds;
    for (const auto& stream : streams) {
      if (stream.fd.open()) fds.push_back({stream.fd.get(), POLLIN, 0});
    }
    fds.push_back({stop_event.get(), POLLIN, 0});
    if (child.pidfd() >= 0) fds.push_back({child.pidfd(), POLLIN, 0});

    const auto now = SteadyClock::now();
    long long wait_ms = child.pidfd() >= 0 ? -1 : kExitPollMs;
    const auto limit = [&](SteadyClock::time_point deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = wait_ms < 0 ? std::max<long long>(left, 0) : std::min<long long>(wait_ms, std::max<long long>(left, 0));
    };
    if (request.idle_timeout.count() > 0) limit(idle_deadline);
    if (request.overall_timeout.count() > 0) limit(overall_deadline);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, INT32_MAX)));
    if (ready < 0 && errno != EINTR) return std::unexpected(system_text(errno));

    if (stop.stop_requested()) {
      ended_by_us = ProcessOutcome::End::cancelled;
      break;
    }
    bool got_output = false;
    for (auto& stream : streams) {
      if (stream.fd.open()) drain(stream, request, got_output);
    }
    if (got_output) idle_deadline = SteadyClock::now() + request.idle_timeout;
    if (child.ended()) break;
    const auto after = SteadyClock::now();
    if (request.overall_timeout.count() > 0 && after >= overall_deadline) {
      ended_by_us = ProcessOutcome::End::overall_timeout;
      break;
    }
    if (request.idle_timeout.count() > 0 && after >= idle_deadline) {
      ended_by_us = ProcessOutcome::End::idle_timeout;
      break;
    }
  }

  if (ended_by_us) {
    end_group(child);
    return ProcessOutcome{*ended_by_us, -1};
  }
  // The program has ended; what it wrote last is still in the pipes (a child it left behind may
  // hold them open and go on writing, so only one budget more is read).
  bool ignored = false;
  for (auto& stream : streams) {
    if (stream.fd.open()) drain(stream, request, ignored);
    stream.lines.finish([&](std::string_view line) {
      if (request.on_line) request.on_line(stream.kind, line);
    });
  }
  const auto status = child.reap();
  if (!status) return std::unexpected(request.program.string() + ": the exit status was lost");
  return exit_outcome(*status);
}

}  // namespace morvik
