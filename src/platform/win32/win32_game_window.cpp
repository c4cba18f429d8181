#include <windows.h>

#include <climits>

#include "platform/game_window.hpp"
#include "platform/process_list.hpp"
#include "platform/win32/win32_text.hpp"

namespace morvik {
namespace {

class HandleProcess final : public WatchedProcess {
 public:
  explicit HandleProcess(HANDLE process) : m_process(process) {}
  ~HandleProcess() override { ::CloseHandle(m_process); }
  HandleProcess(const HandleProcess&) = delete;
  HandleProcess& operator=(const HandleProcess&) = delete;

  bool wait_end(std::chrono::milliseconds timeout) override {
    const auto ms = timeout.count() < 0 ? 0 : timeout.count() >= INFINITE ? INFINITE - 1 : timeout.count();
    return ::WaitForSingleObject(m_process, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  }

  ExitRead exit_code() override {
    // STILL_ACTIVE (259) is also a code a program may end with: the handle's state decides.
    if (!wait_end(std::chrono::milliseconds(0))) return ExitRead{.state = ExitRead::State::running};
    DWORD code = 0;
    if (::GetExitCodeProcess(m_process, &code) == FALSE) return ExitRead{.state = ExitRead::State::unknown};
    return ExitRead{.state = ExitRead::State::exited, .code = code};
  }

 private:
  HANDLE m_process;
};

// The program file of a process, by base name; empty when it cannot be asked.
std::string image_of(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &size) != FALSE) {
      path.resize(size);
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() > 32768) {
      path.clear();
      break;
    }
    path.resize(path.size() * 2);
  }
  ::CloseHandle(process);
  return std::string(program_base_name(win32::narrow(path)));
}

struct WindowSearch {
  std::string_view image;
  std::optional<std::uint32_t> pid;
};

BOOL CALLBACK look_at_window(HWND window, LPARAM data) {
  auto& search = *reinterpret_cast<WindowSearch*>(data);
  // The game's main window: a visible top-level window with no owner.
  if (::IsWindowVisible(window) == FALSE || ::GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid == 0 || !same_program_name(image_of(pid), search.image)) return TRUE;
  search.pid = pid;
  return FALSE;
}

class TopLevelGameWindow final : public GameWindow {
 public:
  explicit TopLevelGameWindow(std::string image) : m_image(std::move(image)) {}

  std::expected<std::optional<std::uint32_t>, std::string> find() const override {
    WindowSearch search{.image = m_image, .pid = std::nullopt};
    ::SetLastError(ERROR_SUCCESS);
    // EnumWindows reports FALSE also when the callback stopped it after a find.
    if (::EnumWindows(look_at_window, reinterpret_cast<LPARAM>(&search)) == FALSE && !search.pid &&
        ::GetLastError() != ERROR_SUCCESS) {
      return std::unexpected("cannot list the windows: " + win32::system_error_text(::GetLastError()));
    }
    return search.pid;
  }

  std::unique_ptr<WatchedProcess> open(std::uint32_t pid) const override {
    if (pid == 0) return nullptr;
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return nullptr;
    return std::make_unique<HandleProcess>(process);
  }

  // A game that ended while it held the cursor inside its window leaves it confined.
  CursorRelease release_cursor() override {
    CursorRelease result;
    result.released = ::ClipCursor(nullptr) != FALSE;
    POINT at{};
    result.moved = ::GetCursorPos(&at) != FALSE && ::SetCursorPos(at.x, at.y) != FALSE;
    return result;
  }

 private:
  std::string m_image;
};

}  // namespace

std::unique_ptr<GameWindow> make_game_window(const ProcessList& /*processes*/, std::string image) {
  return std::make_unique<TopLevelGameWindow>(std::move(image));
}

}  // namespace morvik
