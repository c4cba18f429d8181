// run_process on Windows.
//
// The program runs in a job object of its own: Windows has no process groups that can be ended
// together, and a job is the one thing that holds every process the program starts (they are put
// in it as they are created) and ends them all at once. The job's only handle is ours and carries
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, so a launcher that dies mid-extraction takes 7-Zip with it
// instead of leaving it writing into folders the next run cleans and fills again.
//
// Differences from the Linux runner that callers can see:
// - There is no polite request to end first: a console program started without a console we share
//   cannot be sent Ctrl+C, so a deadline or a stop ends the tree at once.
// - ProcessOutcome::End::killed_by_signal never comes: Windows has no signals. A program ended by
//   someone else's TerminateProcess (the task manager) is `exited` with the code they gave;
//   a crash is `exited` with the exception code (0xC0000005 reads as a negative number).
// - Batch files are refused (see win32::resolve_program): cmd.exe would read their arguments.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/process_runner.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

using SteadyClock = std::chrono::steady_clock;
using win32::narrow;
using win32::system_error_text;
using win32::widen;

constexpr DWORD kPipeBuffer = 64 * 1024;
// Once the program has ended, output still on its way is read this much longer. The pipe only
// breaks when every writer is gone, and a child the program left behind may hold it for hours.
constexpr auto kDrainGrace = std::chrono::milliseconds(100);
// TerminateJobObject does not wait; the run returns once the tree is gone (its files closed, so
// the caller may remove them) or after this long in any case.
constexpr auto kTreeEndWait = std::chrono::milliseconds(5000);
constexpr UINT kEndedByUs = 1;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }
  void reset() {
    if (m_handle != nullptr) ::CloseHandle(m_handle);
    m_handle = nullptr;
  }

 private:
  HANDLE m_handle = nullptr;
};

std::string failure(const ProcessRequest& request, DWORD code) {
  return narrow(request.program.native()) + ": " + system_error_text(code);
}

struct Pipe {
  Handle read;   // ours, overlapped, not inherited
  Handle write;  // the program's, inheritable
};

// Anonymous pipes cannot be read with overlapped I/O, and without it a read cannot be given up
// while a child the program left behind still holds the other end. A named pipe with a name no one
// can guess is the usual way round (libuv and Python do the same); FILE_FLAG_FIRST_PIPE_INSTANCE
// and a single instance mean another process can neither have made it first nor connect to it.
std::expected<Pipe, std::string> make_pipe() {
  static std::atomic<unsigned long long> serial{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\morvik-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + std::to_wstring(::GetTickCount64());
    Handle read(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                   kPipeBuffer, 0, nullptr));
    if (!read) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;  // the name is taken
      return std::unexpected(system_error_text(error));
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // FILE_READ_ATTRIBUTES: runtimes look at what their standard output is before writing to it.
    Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) return std::unexpected(system_error_text(::GetLastError()));
    return Pipe{std::move(read), std::move(write)};
  }
  return std::unexpected(system_error_text(ERROR_PIPE_BUSY));
}

// The order Windows keeps variables in: by name, ignoring case, by code unit, whatever the locale.
struct NameOrder {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  }
};

// The launcher's environment with the request's variables set on top. A name differing only in
// case is the same variable on Windows, so the request's "Path" replaces the launcher's "PATH"
// rather than standing beside it (which of two the program would read is anyone's guess).
std::expected<std::wstring, std::string> environment_block(const ProcessRequest& request) {
  std::map<std::wstring, std::wstring, NameOrder> values;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // From the second character: "=C:=C:\Games" keeps each drive's current folder, and
      // programs that were started by cmd.exe expect those to be passed on.
      const auto equals = text.find(L'=', 1);
      if (equals == std::wstring_view::npos) continue;
      values.emplace(std::wstring(text.substr(0, equals)), std::wstring(text.substr(equals + 1)));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : request.env) {
    // Either would cut the block differently from what was asked.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return std::unexpected(narrow(request.program.native()) + ": the environment variable \"" + name +
                             "\" cannot be passed on");
    }
    std::wstring wide = widen(name);
    values.erase(wide);
    values.emplace(std::move(wide), widen(value));
  }
  std::wstring out;
  for (const auto& [name, value] : values) {
    out += name;
    out += L'=';
    out += value;
    out += L'\0';
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// One output stream, read with overlapped I/O so that the calling thread waits on the program,
// both streams, the stop request and the deadlines at once, and hands the output over itself.
class Reader {
 public:
  Reader(Handle pipe, OutputStream kind)
      : m_pipe(std::move(pipe)), m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_kind(kind),
        m_buffer(kPipeBuffer) {}
  Reader(const Reader&) = delete;  // the system writes into m_overlapped and m_buffer
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (!m_pending) return;
    ::CancelIoEx(m_pipe.get(), &m_overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(m_pipe.get(), &m_overlapped, &ignored, TRUE);  // the buffer is ours again
  }

  [[nodiscard]] bool ready() const { return m_event && m_pipe; }
  [[nodiscard]] bool pending() const { return m_pending; }
  [[nodiscard]] HANDLE event() const { return m_event.get(); }

  // Asks for the next piece unless a read is under way or the stream has ended (every writer gone).
  void arm() {
    if (m_pending || m_ended) return;
    m_overlapped = {};
    m_overlapped.hEvent = m_event.get();
    if (::ReadFile(m_pipe.get(), m_buffer.data(), kPipeBuffer, nullptr, &m_overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      m_pending = true;  // done at once or later, the result is collected the same way
    } else {
      m_ended = true;
    }
  }

  // Hands over what a finished read brought: true when it brought anything.
  bool collect(const ProcessRequest& request) {
    if (!m_pending) return false;
    DWORD got = 0;
    if (!::GetOverlappedResult(m_pipe.get(), &m_overlapped, &got, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return false;
      m_pending = false;
      m_ended = true;  // ERROR_BROKEN_PIPE
      return false;
    }
    m_pending = false;
    if (got == 0) return false;
    const std::string_view bytes(m_buffer.data(), got);
    if (request.on_chunk) request.on_chunk(m_kind, bytes);
    if (request.on_line) m_lines.feed(bytes, [&](std::string_view line) { request.on_line(m_kind, line); });
    return true;
  }

  void finish(const ProcessRequest& request) {
    m_lines.finish([&](std::string_view line) {
      if (request.on_line) request.on_line(m_kind, line);
    });
  }

 private:
  Handle m_pipe;
  Handle m_event;
  OutputStream m_kind;
  std::vector<char> m_buffer;
  OVERLAPPED m_overlapped{};
  bool m_pending = false;
  bool m_ended = false;
  LineSplitter m_lines;
};

struct Started {
  Handle job;
  Handle process;
};

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    m_storage.resize(size);
    if (::InitializeProcThreadAttributeList(get(), count, 0, &size)) m_ready = true;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (m_ready) ::DeleteProcThreadAttributeList(get());
  }
  [[nodiscard]] bool ready() const { return m_ready; }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
  }

 private:
  std::vector<std::byte> m_storage;
  bool m_ready = false;
};

// Starts the program suspended, puts it in a fresh job and only then lets it run, so nothing it
// starts can escape the job. It inherits the three handles it is given and nothing else of ours:
// bInheritHandles alone would hand it every inheritable handle the launcher has, another run's
// pipes included, and a pipe held by a stranger never breaks.
std::expected<Started, std::string> start(const ProcessRequest& request, HANDLE out, HANDLE err) {
  auto application = win32::resolve_program(request.program);
  if (!application) return std::unexpected(application.error());
  std::wstring line = win32::command_line(*application, request.args);
  auto environment = environment_block(request);
  if (!environment) return std::unexpected(environment.error());
  std::wstring folder;
  if (!request.working_dir.empty()) {
    std::error_code ec;
    folder = std::filesystem::absolute(request.working_dir, ec).native();
    if (ec) folder = request.working_dir.native();
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
  if (!input) return std::unexpected(failure(request, ::GetLastError()));
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(failure(request, ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(failure(request, ::GetLastError()));
  }

  AttributeList attributes(1);
  if (!attributes.ready()) return std::unexpected(failure(request, ::GetLastError()));
  std::array<HANDLE, 3> inherited{input.get(), out, err};
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof inherited, nullptr, nullptr)) {
    return std::unexpected(failure(request, ::GetLastError()));
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = input.get();
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes.get();

  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment->data(),
                        folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo, &process)) {
    return std::unexpected(failure(request, ::GetLastError()));
  }
  Handle process_handle(process.hProcess);
  const Handle thread(process.hThread);
  // A launcher inside a job that forbids nesting (Windows 7, or a job without breakaway) lands
  // here: better no run than a tree nothing could end.
  if (!::AssignProcessToJobObject(job.get(), process_handle.get())) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process_handle.get(), kEndedByUs);
    return std::unexpected(failure(request, error));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD error = ::GetLastError();
    ::TerminateJobObject(job.get(), kEndedByUs);
    return std::unexpected(failure(request, error));
  }
  return Started{std::move(job), std::move(process_handle)};
}

DWORD wait_ms(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, 0x7fffffff));
}

void end_tree(const Started& run) {
  ::TerminateJobObject(run.job.get(), kEndedByUs);
  const auto deadline = SteadyClock::now() + kTreeEndWait;
  ::WaitForSingleObject(run.process.get(), wait_ms(kTreeEndWait));
  // The job has no handle to wait on for its last process; its count is cheap to look at.
  while (SteadyClock::now() < deadline) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!::QueryInformationJobObject(run.job.get(), JobObjectBasicAccountingInformation, &accounting,
                                     sizeof accounting, nullptr) ||
        accounting.ActiveProcesses == 0) {
      return;
    }
    ::Sleep(5);
  }
}

// After a run that ended by itself, what the program left running goes on (as on Linux, where only
// a deadline ends the group): the SKSE loader, for one, starts the game and exits at once.
void let_the_rest_run(const Started& run) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ::SetInformationJobObject(run.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

}  // namespace

std::expected<ProcessOutcome, std::string> run_process(const ProcessRequest& request, const std::stop_token& stop) {
  if (stop.stop_requested()) return ProcessOutcome{ProcessOutcome::End::cancelled, -1};  // never start it
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  const Handle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event) return std::unexpected(system_error_text(::GetLastError()));
  const std::stop_callback on_stop(stop, [event = stop_event.get()] { ::SetEvent(event); });

  auto started = start(request, out_pipe->write.get(), err_pipe->write.get());
  // From here only the program's copies keep the pipes open, so they break when it is done.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!started) return std::unexpected(started.error());
  const Started& run = *started;  // closing its job ends the tree, should anything below throw
  std::array<Reader, 2> readers{Reader(std::move(out_pipe->read), OutputStream::standard_output),
                                Reader(std::move(err_pipe->read), OutputStream::standard_error)};
  for (auto& reader : readers) {
    if (!reader.ready()) {
      const DWORD error = ::GetLastError();
      end_tree(run);
      return std::unexpected(system_error_text(error));
    }
    reader.arm();
  }

  const auto begun = SteadyClock::now();
  auto idle_deadline = begun + request.idle_timeout;
  const auto overall_deadline = begun + request.overall_timeout;
  std::optional<ProcessOutcome::End> ended_by_us;
  bool exited = false;

  while (!exited && !ended_by_us) {
    std::vector<HANDLE> waits{stop_event.get(), run.process.get()};
    for (const auto& reader : readers) {
      if (reader.pending()) waits.push_back(reader.event());
    }
    const auto now = SteadyClock::now();
    DWORD timeout = INFINITE;
    if (request.idle_timeout.count() > 0) timeout = std::min(timeout, wait_ms(idle_deadline - now));
    if (request.overall_timeout.count() > 0) timeout = std::min(timeout, wait_ms(overall_deadline - now));
    if (::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout) == WAIT_FAILED) {
      const DWORD error = ::GetLastError();
      end_tree(run);
      return std::unexpected(system_error_text(error));
    }

    if (stop.stop_requested()) {
      ended_by_us = ProcessOutcome::End::cancelled;
      break;
    }
    // One piece from each stream per turn: a program printing without pause still meets its
    // deadlines, and neither stream waits behind the other.
    bool got_output = false;
    for (auto& reader : readers) {
      got_output |= reader.collect(request);
      reader.arm();
    }
    const auto after = SteadyClock::now();
    if (got_output) idle_deadline = after + request.idle_timeout;
    if (::WaitForSingleObject(run.process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
    } else if (request.overall_timeout.count() > 0 && after >= overall_deadline) {
      ended_by_us = ProcessOutcome::End::overall_timeout;
    } else if (request.idle_timeout.count() > 0 && after >= idle_deadline) {
      ended_by_us = ProcessOutcome::End::idle_timeout;
    }
  }

  if (ended_by_us) {
    end_tree(run);
    return ProcessOutcome{*ended_by_us, -1};
  }
  // What the program wrote before it ended is in the pipes already; a child it left behind may
  // hold them open and go on writing, which is read for the grace only.
  const auto drain_until = SteadyClock::now() + kDrainGrace;
  while (true) {
    std::vector<HANDLE> waits;
    for (auto& reader : readers) {
      reader.collect(request);
      reader.arm();
      if (reader.pending()) waits.push_back(reader.event());
    }
    const auto left = drain_until - SteadyClock::now();
    if (waits.empty() || left <= left.zero()) break;
    ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, wait_ms(left));
  }
  for (auto& reader : readers) {
    reader.collect(request);  // a read that finished just now
    reader.finish(request);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(run.process.get(), &code)) {
    return std::unexpected(narrow(request.program.native()) + ": the exit status was lost");
  }
  let_the_rest_run(run);
  return ProcessOutcome{ProcessOutcome::End::exited, static_cast<int>(code)};
}

}  // namespace morvik
